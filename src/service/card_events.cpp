#include "service/card_events.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/json_string.h"
#include "logging/logger.h"

namespace quillane::service {
namespace asio = boost::asio;
using reader::ReaderState;
using Readers = std::vector<ReaderState>;

namespace {

std::string readerJson(const ReaderState& reader) {
    return "{\"slot\":" + std::to_string(reader.slot) + ",\"card\":" + (reader.card ? "true" : "false") + "}";
}

std::string snapshotJson(const Readers& readers) {
    std::string json = "{\"readers\":[";
    for (const ReaderState& reader : readers) {
        if (json.back() != '[') json += ',';
        json += readerJson(reader);
    }
    return json + "]}";
}

std::string errorJson(const std::string& message) {
    std::string json = "{\"message\":";
    json::appendString(json, message);
    return json + "}";
}

// Whether each slot holds a card, by slot: one pass over a look, so that comparing two looks costs
// time in proportion to their size.
using CardBySlot = std::unordered_map<std::uint64_t, bool>;

CardBySlot cardBySlot(const Readers& readers) {
    CardBySlot found;
    found.reserve(readers.size());
    for (const ReaderState& reader : readers) found.emplace(reader.slot, reader.card);
    return found;
}

std::optional<ReaderState> findSlot(const CardBySlot& readers, std::uint64_t slot) {
    const auto found = readers.find(slot);
    if (found == readers.end()) return std::nullopt;
    return ReaderState{slot, found->second};
}

}  // namespace

std::vector<ReaderChange> readerChanges(const Readers& before, const Readers& after) {
    const CardBySlot beforeBySlot = cardBySlot(before);
    const CardBySlot afterBySlot = cardBySlot(after);
    std::vector<ReaderChange> found;
    for (const ReaderState& old : before) {
        const std::optional<ReaderState> now = findSlot(afterBySlot, old.slot);
        if (now && now->card == old.card) continue;
        if (old.card) found.push_back({"card-removed", readerJson({old.slot, false})});
        if (!now) found.push_back({"reader-removed", readerJson({old.slot, false})});
    }
    for (const ReaderState& now : after) {
        const std::optional<ReaderState> old = findSlot(beforeBySlot, now.slot);
        if (!old) found.push_back({"reader-added", readerJson({now.slot, false})});
        if (now.card && !(old && old->card)) found.push_back({"card-inserted", readerJson(now)});
    }
    return found;
}

struct CardEvents::State : std::enable_shared_from_this<State> {
    struct Watcher {
        bool open = false;
        std::function<void()> wake;
        std::vector<std::string> pending;
        bool needsSnapshot = true;
        std::uint64_t joinedAfter = 0;  // the looks started before the stream came: too old for its snapshot
        std::string toldFailure;        // the failure this stream was last told of, until a look succeeds
        std::string origin;
    };
    using Clock = std::chrono::steady_clock;

    State(reader::CardReader& reader, asio::any_io_executor executor) : reader(reader), executor(executor), timer(executor) {}

    reader::CardReader& reader;
    asio::any_io_executor executor;
    asio::steady_timer timer;  // between looks
    std::array<Watcher, maxEventStreams> watchers;
    std::optional<Readers> current;  // as the last look saw them; nothing when unknown
    Clock::time_point lastLookStarted;
    std::uint64_t looksStarted = 0;
    std::uint64_t nextId = 1;
    bool looking = false;

    std::size_t openCount() const {
        return static_cast<std::size_t>(std::count_if(watchers.begin(), watchers.end(), [](const Watcher& w) { return w.open; }));
    }

    std::string message(std::string_view name, const std::string& data) {
        return "id: " + std::to_string(nextId++) + "\nevent: " + std::string(name) + "\ndata: " + data + "\n\n";
    }

    std::string snapshot() { return message("snapshot", snapshotJson(*current)); }

    void queue(Watcher& watcher, const std::vector<std::string>& events) {
        if (watcher.pending.size() + events.size() <= maxWaitingEvents) {
            watcher.pending.insert(watcher.pending.end(), events.begin(), events.end());
        } else {
            watcher.pending = {snapshot()};  // what the dropped events led to, in one message
        }
    }

    void take(const reader::SlotList& list, std::uint64_t look) {
        if (!list.failure.empty()) {
            if (current) logging::error("Watching the card readers failed", {{"err", list.failure}});
            current.reset();
            for (Watcher& watcher : watchers) {
                if (!watcher.open || watcher.toldFailure == list.failure) continue;
                watcher.pending.push_back(message("watch-error", errorJson(list.failure)));
                watcher.toldFailure = list.failure;
                watcher.needsSnapshot = true;
            }
            return;
        }
        std::vector<std::string> shared;
        if (current) {
            for (const ReaderChange& change : readerChanges(*current, list.readers)) {
                shared.push_back(message(change.name, change.data));
            }
        }
        current = list.readers;
        for (Watcher& watcher : watchers) {
            if (!watcher.open) continue;
            watcher.toldFailure.clear();
            if (watcher.needsSnapshot) {
                if (look <= watcher.joinedAfter) continue;
                watcher.pending.push_back(snapshot());
                watcher.needsSnapshot = false;
            } else {
                queue(watcher, shared);
            }
        }
    }

    void wakeWithPending() {
        for (Watcher& watcher : watchers) {
            if (watcher.open && !watcher.pending.empty()) watcher.wake();
        }
    }

    // Looks once a second for as long as a stream is open. A look starts a period after the last
    // one started, even when the watch stopped and started again in between.
    static asio::awaitable<void> look(std::shared_ptr<State> self) {
        logging::info("Watching the card readers");
        for (;;) {
            self->timer.expires_at(self->lastLookStarted + lookPeriod);
            boost::system::error_code ignored;
            co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (self->openCount() == 0) break;  // every stream left while waiting
            self->lastLookStarted = Clock::now();
            const std::uint64_t look = ++self->looksStarted;
            const reader::SlotList list = co_await self->reader.slots();
            self->take(list, look);
            self->wakeWithPending();
            if (self->openCount() == 0) break;
        }
        self->looking = false;
        self->current.reset();
        logging::info("Stopped watching the card readers");
    }
};

CardEvents::CardEvents(reader::CardReader& reader, asio::any_io_executor executor)
    : state_(std::make_shared<State>(reader, std::move(executor))) {}

std::size_t CardEvents::openFrom(std::string_view origin) const {
    const auto& watchers = state_->watchers;
    return static_cast<std::size_t>(std::count_if(watchers.begin(), watchers.end(),
                                                  [origin](const State::Watcher& w) { return w.open && w.origin == origin; }));
}

std::unique_ptr<CardEvents::Subscription> CardEvents::subscribe(std::string_view origin, std::function<void()> wake) {
    if (openFrom(origin) >= maxEventStreamsPerOrigin) return nullptr;
    const auto free =
        std::find_if(state_->watchers.begin(), state_->watchers.end(), [](const State::Watcher& w) { return !w.open; });
    if (free == state_->watchers.end()) return nullptr;
    *free = State::Watcher{true, std::move(wake), {}, true, state_->looksStarted, {}, std::string(origin)};
    if (!state_->looking) {
        state_->looking = true;
        asio::co_spawn(state_->executor, State::look(state_), asio::detached);
    }
    return std::make_unique<Subscription>(state_, static_cast<std::size_t>(free - state_->watchers.begin()));
}

CardEvents::Subscription::~Subscription() { state_->watchers[index_] = {}; }

std::vector<std::string> CardEvents::Subscription::take() { return std::exchange(state_->watchers[index_].pending, {}); }

}  // namespace quillane::service
