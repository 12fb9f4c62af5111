#pragma once
// The reader and card events of the service's event streams. While at least one stream is open, the
// reader child looks at the slots once a second, never more often, however streams come and go (so
// a page that opens and closes streams in a loop starts no storm of looks, nor of children after
// failed ones). Each stream gets a snapshot of the readers from a look that started after it came
// (at most a look period later: a page decides from it whether a read that found no card still
// stands), then one event per change. A stream whose client falls
// behind by more than maxWaitingEvents gets a fresh snapshot in their place. A failed look (a module
// fault, a child that died) gives each stream one error event; the next look, in a fresh child
// (card_reader.h), gives a new snapshot. With no stream open, nothing looks.
//
// Every event goes out as
//     id: <n>            (counting up over the life of the service, across streams)
//     event: <name>
//     data: <JSON>
// snapshot        {"readers":[{"slot":0,"card":true}, ...]}
// reader-added    {"slot":0,"card":false}   the reader's state after the change; a reader that comes
// reader-removed  {"slot":0,"card":false}   with a card is reader-added then card-inserted, one that
// card-inserted   {"slot":0,"card":true}    goes with its card card-removed then reader-removed
// card-removed    {"slot":0,"card":false}
// watch-error     {"message":"Error getting slot list: pkcs11: 0x30: CKR_DEVICE_ERROR"}
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "reader/card_reader.h"

namespace quillane::service {

inline constexpr std::size_t maxEventStreams = 4;  // each holds one of a browser's 6 connections to a host
// Streams one origin may hold (requests without an Origin count as one origin): one page cannot
// take every place.
inline constexpr std::size_t maxEventStreamsPerOrigin = 2;
inline constexpr auto lookPeriod = std::chrono::seconds(1);
// Events a stream holds for a client that does not take them; past that, one snapshot replaces them.
inline constexpr std::size_t maxWaitingEvents = 64;

// One event that tells of a change between two looks: its name and its data.
struct ReaderChange {
    std::string_view name;
    std::string data;
    bool operator==(const ReaderChange&) const = default;
};

// What happened between two looks: removals first, reader by reader, then additions.
std::vector<ReaderChange> readerChanges(const std::vector<reader::ReaderState>& before,
                                        const std::vector<reader::ReaderState>& after);

class CardEvents {
    struct State;

public:
    // One open stream's place among the watchers; leaving it (destroying it) closes that place.
    class Subscription {
    public:
        explicit Subscription(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        // The events that came since the last call, each a whole event-stream message.
        std::vector<std::string> take();

    private:
        std::shared_ptr<State> state_;
        std::size_t index_;
    };

    // Looks go through reader, and run on executor's loop, the one thread that calls this.
    CardEvents(reader::CardReader& reader, boost::asio::any_io_executor executor);

    // A place for a new stream from origin (empty without an Origin field), whose wake is called
    // when it has events to take; nothing when maxEventStreams are open already, or
    // maxEventStreamsPerOrigin from this origin.
    std::unique_ptr<Subscription> subscribe(std::string_view origin, std::function<void()> wake);

    // How many streams from origin are open.
    std::size_t openFrom(std::string_view origin) const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillane::service
