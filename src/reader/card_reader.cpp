#include "reader/card_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "card/pkcs11.h"
#include "card/pkcs11_errors.h"
#include "logging/logger.h"
#include "reader/child.h"
#include "reader/frames.h"
#include "reader/launcher.h"
#include "reader/slot_list.h"
#include "text/milliseconds.h"

namespace quillane::reader {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A child that ended its channel when asked is given this long to exit before it is killed.
constexpr auto exitGrace = std::chrono::seconds(1);
constexpr auto reapPeriod = std::chrono::milliseconds(20);

// Delivers the read's outcome to whoever waits for it; never runs inside the reader's own calls.
using Completion = std::function<void(Outcome)>;

// A read or a look at the slots: the child answers each with a frame of the request's answer kind.
struct Read {
    FrameKind answerKind;
    std::string payload;  // of the request, sent once the read starts
    std::uint32_t id;
    Clock::time_point deadline;
    Completion complete;
    std::function<bool()> wanted;  // empty: always
};

struct Child {
    explicit Child(ChildProcess started) : process(std::move(started)) {}
    ChildProcess process;
    std::map<std::uint32_t, Read> reads;  // sent and not yet answered
    std::deque<std::string> outgoing;     // frames to write, the first one being written
};

struct Ending {
    std::uintptr_t process;
    Clock::time_point killAt;
};

}  // namespace

std::string childEndedMessage() { return "Card reading process ended unexpectedly: " + card::pkcs11ErrorText(CKR_DEVICE_ERROR); }
std::string childGarbledMessage() {
    return "Card reading process sent an invalid answer: " + card::pkcs11ErrorText(CKR_DEVICE_ERROR);
}
std::string deadlineMessage() { return "Card read took too long: " + card::pkcs11ErrorText(CKR_FUNCTION_CANCELED); }
std::string cannotStartMessage() {
    return "Could not start the card reading process: " + card::pkcs11ErrorText(CKR_GENERAL_ERROR);
}
std::string tooManyReadsMessage() { return "Too many card reads at once: " + card::pkcs11ErrorText(CKR_SESSION_COUNT); }
std::string droppedMessage() { return "Card read dropped: nobody waits for it: " + card::pkcs11ErrorText(CKR_FUNCTION_CANCELED); }

ReadLimits readLimits() {
    ReadLimits limits;
    const auto values = text::millisecondsSetting("QUILLANE_TEST_READ_LIMITS");
    if (values.size() != 2) return limits;
    limits.deadline = values[0];
    limits.idle = values[1];
    return limits;
}

class CardReader::State : public std::enable_shared_from_this<State> {
public:
    State(asio::any_io_executor executor, ReadLimits limits)
        : executor_(std::move(executor)),
          limits_(limits),
          deadlineTimer_(executor_),
          idleTimer_(executor_),
          reapTimer_(executor_) {}

    void begin(FrameKind answerKind, std::string payload, Completion complete, std::function<bool()> wanted) {
        Read read{answerKind,          std::move(payload), nextId_++, Clock::now() + limits_.deadline,
                  std::move(complete), std::move(wanted)};
        if (waiting_.empty() && inFlight() < limits_.atOnce) {
            start(std::move(read));
        } else if (waiting_.size() < limits_.waiting) {
            waiting_.push_back(std::move(read));
        } else {
            fail(read, tooManyReadsMessage());
        }
        if (!deadlineArmed_) armDeadline();
    }

    const ReaderTally& tally() {
        tally_.running = child_ != nullptr;
        return tally_;
    }

    // For an orderly end (tests): the child and every process still ending are gone on return.
    void shutdown() {
        deadlineTimer_.cancel();
        idleTimer_.cancel();
        reapTimer_.cancel();
        if (child_) retire(Clock::now());
        for (const Ending& ending : ending_) {
            killChild(ending.process);
            while (!reapChild(ending.process)) std::this_thread::sleep_for(reapPeriod);
        }
        ending_.clear();
    }

private:
    std::size_t inFlight() const { return child_ ? child_->reads.size() : 0; }

    void fail(Read& read, const std::string& message) {
        count(read.answerKind, message);
        read.complete(Outcome::failed(message));
    }

    void count(FrameKind answerKind, const std::optional<std::string>& failure) {
        if (answerKind != FrameKind::document && answerKind != FrameKind::proofDocument) return;
        if (!failure) {
            ++tally_.readsSucceeded;
            return;
        }
        ++tally_.failures[*failure];
        tally_.lastFailure = ReadFailureNote{*failure, std::time(nullptr)};
    }

    void start(Read read) {
        if (!child_ && !launch()) {
            fail(read, cannotStartMessage());
            return;
        }
        idleTimer_.cancel();
        send(encodeFrame(requestKindOf(read.answerKind), read.id, read.payload));
        read.payload.clear();
        const std::uint32_t id = read.id;
        child_->reads.emplace(id, std::move(read));
    }

    bool launch() {
        Launch launched = launchReaderChild(executor_);
        if (!launched.child) {
            logging::error("Could not start the card reading process", {{"err", launched.failure}});
            return false;
        }
        child_ = std::make_shared<Child>(std::move(*launched.child));
        ++tally_.starts;
        asio::co_spawn(executor_, receive(shared_from_this(), child_), asio::detached);
        if (child_->process.exited) {
            watchExit(*child_->process.exited, [self = shared_from_this(), child = child_](const error_code& ec) {
                if (!ec) self->exited(child);
            });
        }
        return true;
    }

    // The child's end as its process status tells it, which no process the module forked can hide
    // by holding the channel open: its reads fail at once, once what it answered before is taken.
    void exited(const std::shared_ptr<Child>& child) {
        if (child != child_) return;
        if (unreadBytes(child->process.channel) > 0) {
            asio::post(executor_, [self = shared_from_this(), child] { self->exited(child); });
            return;
        }
        end(childEndedMessage(), "the process ended");
    }

    void send(std::string frame) {
        child_->outgoing.push_back(std::move(frame));
        if (child_->outgoing.size() == 1) writeFirst(child_);
    }

    void writeFirst(const std::shared_ptr<Child>& child) {
        asio::async_write(child->process.channel, asio::buffer(child->outgoing.front()),
                          [self = shared_from_this(), child](error_code ec, std::size_t) {
                              if (child != self->child_) return;
                              if (ec) return self->end(childEndedMessage(), "write: " + ec.message());
                              child->outgoing.pop_front();
                              if (!child->outgoing.empty()) self->writeFirst(child);
                          });
    }

    // Takes the child's answers until it ends or is ended.
    static asio::awaitable<void> receive(std::shared_ptr<State> self, std::shared_ptr<Child> child) {
        for (;;) {
            HeaderBytes bytes;
            error_code ec;
            co_await asio::async_read(child->process.channel, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (child != self->child_) co_return;
            if (ec) co_return self->end(childEndedMessage(), "read: " + ec.message());
            const auto header = decodeHeader(bytes);
            const auto asked = header ? child->reads.find(header->id) : child->reads.end();
            const bool failed = header && header->kind == FrameKind::failure;
            // A failure frame says why, so it is never empty.
            if (asked == child->reads.end() || (failed ? header->length == 0 : header->kind != asked->second.answerKind)) {
                co_return self->end(childGarbledMessage(), "not an answer to a read");
            }
            std::string payload;
            try {
                payload.resize(header->length);
            } catch (const std::exception&) {
                co_return self->end(childEndedMessage(), "no memory for an answer");
            }
            co_await asio::async_read(child->process.channel, asio::buffer(payload),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (child != self->child_) co_return;
            if (ec) co_return self->end(childEndedMessage(), "read: " + ec.message());
            // A child at its memory bound fails whatever else it holds: it is ended with its reads,
            // and the next read starts a fresh one, free of what the module kept.
            if (failed && payload == memoryLimitMessage()) co_return self->end(payload, "it reached its memory limit");
            auto answered = child->reads.extract(header->id);
            const bool failedLook = failed && answered.mapped().answerKind == FrameKind::slotList;
            Outcome outcome = failed ? Outcome::failed(std::move(payload)) : Outcome{std::move(payload), {}};
            self->count(answered.mapped().answerKind, outcome.failure);
            answered.mapped().complete(std::move(outcome));
            self->pump();
            if (failedLook) self->renew();
        }
    }

    // Starts waiting reads while there is room, and counts the idle spell once nothing is left.
    void pump() {
        while (!waiting_.empty() && inFlight() < limits_.atOnce) {
            Read read = std::move(waiting_.front());
            waiting_.pop_front();
            if (read.wanted && !read.wanted()) {
                read.complete(Outcome::failed(droppedMessage()));  // neither a success nor a failure of the card
                continue;
            }
            start(std::move(read));
        }
        if (child_ && child_->reads.empty()) armIdle();
    }

    // The child failed: its reads fail with message, and it is killed. The next read starts another.
    void end(const std::string& message, const std::string& why) {
        const std::shared_ptr<Child> child = std::move(child_);
        child_.reset();
        logging::error("Card reading process failed", {{"err", why}, {"reads", std::to_string(child->reads.size())}});
        error_code ignored;
        child->process.channel.close(ignored);
        killChild(child->process.process);
        ending_.push_back({child->process.process, Clock::now()});
        armReap();
        for (auto& [id, read] : child->reads) fail(read, message);
        child->reads.clear();
        pump();
    }

    // A module that failed a look may stay stuck in this process: the child is retired at once when
    // no read runs in it (else when its idle spell ends), and the next look or read starts a fresh one.
    void renew() {
        if (child_ && child_->reads.empty() && waiting_.empty()) {
            logging::info("Card reading process retired after a failed look at the slots");
            idleTimer_.cancel();
            retire(Clock::now() + exitGrace);
        }
    }

    // The child's channel closes, on which it exits; it is killed if it has not within the grace.
    void retire(Clock::time_point killAt) {
        error_code ignored;
        child_->process.channel.close(ignored);
        ending_.push_back({child_->process.process, killAt});
        child_.reset();
        armReap();
    }

    void armIdle() {
        idleSince_ = Clock::now();
        idleTimer_.expires_after(limits_.idle);
        idleTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->child_ || !self->child_->reads.empty()) return;
            if (Clock::now() - self->idleSince_ < self->limits_.idle) return;  // a read came and went meanwhile
            self->retire(Clock::now() + exitGrace);
        });
    }

    // The timer runs to the earliest deadline of a read in the child or waiting, whenever there is one.
    void armDeadline() {
        std::optional<Clock::time_point> earliest;
        if (child_) {
            for (const auto& [id, read] : child_->reads) earliest = std::min(earliest.value_or(read.deadline), read.deadline);
        }
        if (!waiting_.empty()) earliest = std::min(earliest.value_or(waiting_.front().deadline), waiting_.front().deadline);
        deadlineArmed_ = earliest.has_value();
        if (!earliest) return;
        deadlineTimer_.expires_at(*earliest);
        deadlineTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            self->expireReads();
            self->armDeadline();
        });
    }

    void expireReads() {
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.front().deadline <= now) {
            fail(waiting_.front(), deadlineMessage());
            waiting_.pop_front();
        }
        if (!child_) return;
        const bool overdue = std::any_of(child_->reads.begin(), child_->reads.end(),
                                         [now](const auto& entry) { return entry.second.deadline <= now; });
        if (overdue) end(deadlineMessage(), "a read outlived its deadline");
    }

    void noteEnding(const std::string& how) {
        tally_.endings.push_back({how, std::time(nullptr)});
        while (tally_.endings.size() > endingsKept) tally_.endings.pop_front();
    }

    void armReap() {
        if (reapArmed_) return;
        reapArmed_ = true;
        reapTimer_.expires_after(reapPeriod);
        reapTimer_.async_wait([self = shared_from_this()](error_code ec) {
            self->reapArmed_ = false;
            if (ec) return;
            self->reap();
        });
    }

    void reap() {
        const auto now = Clock::now();
        std::erase_if(ending_, [this, now](const Ending& ending) {
            if (const auto ended = reapChild(ending.process)) {
                logging::info("Card reading process ended", {{"status", *ended}});
                noteEnding(*ended);
                return true;
            }
            if (now >= ending.killAt) killChild(ending.process);
            return false;
        });
        if (!ending_.empty()) armReap();
    }

    asio::any_io_executor executor_;
    const ReadLimits limits_;
    std::shared_ptr<Child> child_;
    std::deque<Read> waiting_;
    std::vector<Ending> ending_;
    std::uint32_t nextId_ = 1;
    asio::steady_timer deadlineTimer_, idleTimer_, reapTimer_;
    bool deadlineArmed_ = false;
    bool reapArmed_ = false;
    Clock::time_point idleSince_;
    ReaderTally tally_;
};

CardReader::CardReader(asio::any_io_executor executor, ReadLimits limits)
    : state_(std::make_shared<State>(std::move(executor), limits)) {}

CardReader::~CardReader() { state_->shutdown(); }

asio::awaitable<Outcome> CardReader::request(FrameKind answerKind, std::string payload, Wanted wanted) {
    auto initiate = [state = state_, answerKind, payload = std::move(payload), wanted = std::move(wanted)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Posted, so that the waiting coroutine resumes on its own turn of the loop and never inside
        // the reader, which may be in the middle of a change (a read that fails at once, a child
        // that ends with many reads).
        Completion complete = [shared](Outcome outcome) {
            const auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
        };
        state->begin(answerKind, std::move(payload), std::move(complete), std::move(wanted));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(initiate, asio::use_awaitable);
}

asio::awaitable<Outcome> CardReader::read(Wanted wanted) {
    co_return co_await request(FrameKind::document, {}, std::move(wanted));
}

asio::awaitable<Outcome> CardReader::readProof(std::string payload, Wanted wanted) {
    co_return co_await request(FrameKind::proofDocument, std::move(payload), std::move(wanted));
}

asio::awaitable<Outcome> CardReader::moduleReport() { co_return co_await request(FrameKind::moduleReportDocument, {}); }

ReaderTally CardReader::tally() const { return state_->tally(); }

asio::awaitable<SlotList> CardReader::slots() {
    Outcome outcome = co_await request(FrameKind::slotList, {});
    if (outcome.failure) co_return SlotList{{}, std::move(*outcome.failure)};
    if (auto readers = decodeSlotList(outcome.payload)) co_return SlotList{std::move(*readers), {}};
    co_return SlotList{{}, childGarbledMessage()};
}

}  // namespace quillane::reader
