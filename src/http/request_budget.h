#pragma once
// The memory that connections hold for requests not yet whole (the read buffer of a header, a chunk
// line or a trailer block still arriving), shared by every connection: no number of clients can
// make the service hold more than the budget plus a small allowance per open connection. Used on the
// service's one event loop only.
#include <cstddef>

namespace quillane::http {

class RequestBudget {
public:
    // The budget of the service.
    static constexpr std::size_t serviceLimit = std::size_t{64} << 20;
    // The bytes of its read buffer each connection holds outside the budget: room for any usual
    // request, so that a budget spent by others never turns a plain request away.
    static constexpr std::size_t connectionAllowance = 4096;

    explicit RequestBudget(std::size_t limit = serviceLimit) : limit_(limit) {}

    // Takes bytes from the budget; false, taking nothing, when that would pass the limit.
    bool take(std::size_t bytes) {
        if (bytes > limit_ - held_) return false;
        held_ += bytes;
        return true;
    }
    void giveBack(std::size_t bytes) { held_ -= bytes; }
    std::size_t held() const { return held_; }

private:
    const std::size_t limit_;
    std::size_t held_ = 0;
};

}  // namespace quillane::http
