#pragma once
// The service's side of the reader child: every card read, and every look at the slots of a watch,
// goes through one child process, started on the first one, kept while they come and ended after an
// idle spell. Below, "read" stands for both. It all runs as asynchronous operations on the
// service's one event loop: no thread of the service waits for a read.
//
// At most atOnce reads run in the child at once; later ones wait their turn in order, up to
// `waiting` of them; a read beyond that fails at once. A read that is not answered by its deadline
// (counted from its arrival) fails, and the child is ended with every read in it. A child that
// dies, closes its channel or sends something that is not an answer fails the reads it had; the next
// read starts a fresh child; so does one that fails a read at its memory limit (child.h), ended at once
// with every read in it. A look at the slots that the module fails retires its child as soon as
// no read runs in it, so that the next look meets the module afresh.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "reader/frames.h"
#include "reader/slot_list.h"

namespace quillane::reader {

struct ReadLimits {
    std::chrono::milliseconds deadline{30000};
    std::chrono::milliseconds idle{30000};  // a child without reads this long is ended
    std::size_t atOnce = 16;
    std::size_t waiting = 256;
};

// The limits above; for tests only, QUILLANE_TEST_READ_LIMITS=deadline,idle (milliseconds) shortens
// the first two.
ReadLimits readLimits();

// The failure messages, in the form of the read's own ("<context>pkcs11: 0x%X: %s").
std::string childEndedMessage();    // the child died, closed its channel, or could not be spoken to
std::string childGarbledMessage();  // the child sent something that is not an answer
std::string deadlineMessage();      // the read was not answered by its deadline
std::string cannotStartMessage();   // the child could not be started
std::string tooManyReadsMessage();  // the queue was full
std::string droppedMessage();       // nobody was left to take the read when its turn came

// How a child ended ("exit status 3", "signal 11"), and when.
struct ChildEnd {
    std::string how;
    std::time_t when = 0;
};

// A failed read's message, and when.
struct ReadFailureNote {
    std::string message;
    std::time_t when = 0;
};

// What the reader has seen since it was made, for a support report. Reads are the card reads and
// the reads with a proof; looks at the slots and module reports are not counted.
struct ReaderTally {
    bool running = false;  // a child is there now
    std::uint64_t starts = 0;
    std::deque<ChildEnd> endings;  // the last endingsKept, oldest first
    std::uint64_t readsSucceeded = 0;
    std::map<std::string, std::uint64_t> failures;  // by message
    std::optional<ReadFailureNote> lastFailure;
};
inline constexpr std::size_t endingsKept = 5;

class CardReader {
public:
    // Runs on executor's loop, which must be the only thread that calls it.
    CardReader(boost::asio::any_io_executor executor, ReadLimits limits);
    ~CardReader();
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    // Whether the one who asked for a read is still there to take it; a read that waits its turn
    // asks this when the turn comes, and is dropped unread when nobody is.
    using Wanted = std::function<bool()>;

    // The result document of one read, or the failure's message (droppedMessage() for a read
    // dropped unread).
    boost::asio::awaitable<Outcome> read(Wanted wanted = {});
    // The document of one read with a proof, or the failure's message; payload is what the child
    // is asked for.
    boost::asio::awaitable<Outcome> readProof(std::string payload, Wanted wanted = {});
    // The readers and their cards as the module lists them now; a failed look, or a child that
    // failed it, gives the failure's message.
    boost::asio::awaitable<SlotList> slots();
    // What the module says of itself and its readers (the child's encoded report), or the failure's
    // message: a child that crashes or hangs in the module fails it like a read.
    boost::asio::awaitable<Outcome> moduleReport();

    ReaderTally tally() const;

private:
    boost::asio::awaitable<Outcome> request(FrameKind answerKind, std::string payload, Wanted wanted = {});

    class State;
    std::shared_ptr<State> state_;
};

}  // namespace quillane::reader
