#pragma once
// The memory that connections hold for their clients, counted against limits shared by every
// connection: no number of clients can make the service hold more than the limits plus a small
// allowance per open connection. Used on the service's one event loop only.
#include <cstddef>

namespace quillane::http {

class Budget {
public:
    explicit Budget(std::size_t limit) : limit_(limit) {}

    // Takes bytes from the budget; false, taking nothing, when that would pass the limit.
    bool take(std::size_t bytes) {
        if (bytes > limit_ - held_) return false;
        held_ += bytes;
        return true;
    }
    void giveBack(std::size_t bytes) { held_ -= bytes; }
    std::size_t held() const { return held_; }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::size_t held_ = 0;
};

struct Budgets {
    static constexpr std::size_t requestLimit = std::size_t{64} << 20;
    static constexpr std::size_t answerLimit = std::size_t{64} << 20;
    // The bytes of its read buffer each connection holds outside the request budget: room for any
    // usual request, so that a budget spent by others never turns a plain request away.
    static constexpr std::size_t connectionAllowance = 4096;

    // The read buffers of requests not yet whole (a header, a chunk line or a trailer block still
    // arriving).
    Budget requests{requestLimit};
    // The framed answers, and event stream pieces, that the socket could not take at once, until
    // their clients take them.
    Budget answers{answerLimit};
};

}  // namespace quillane::http
