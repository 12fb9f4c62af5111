#include "http/deadlines.h"

namespace quillane::http {

Deadlines::Deadlines(boost::asio::io_context& io, Clock::duration sweepPeriod) : timer_(io), sweepPeriod_(sweepPeriod) {}

Deadlines::Watch::Watch(Deadlines& deadlines, boost::asio::ip::tcp::socket& socket)
    : deadlines_(deadlines),
      entry_(deadlines.entries_.insert(deadlines.entries_.end(), Entry{&socket, Clock::time_point::max()})) {
    if (!deadlines_.sweeping_) deadlines_.sweep();
}

Deadlines::Watch::~Watch() {
    deadlines_.entries_.erase(entry_);
    if (deadlines_.entries_.empty()) deadlines_.timer_.cancel();  // the sweep then ends at once
}

void Deadlines::Watch::expireAfter(Clock::duration limit) { entry_->deadline = Clock::now() + limit; }

void Deadlines::Watch::expireAt(Clock::time_point deadline) { entry_->deadline = deadline; }

void Deadlines::Watch::never() { entry_->deadline = Clock::time_point::max(); }

// Closes the overdue sockets, then looks again after a period while connections remain; an idle
// service has no timer running.
void Deadlines::sweep() {
    const auto now = Clock::now();
    for (Entry& entry : entries_) {
        if (entry.deadline > now) continue;
        boost::system::error_code ignored;
        entry.socket->close(ignored);
        entry.deadline = Clock::time_point::max();
    }
    sweeping_ = !entries_.empty();
    if (!sweeping_) return;
    timer_.expires_after(sweepPeriod_);
    timer_.async_wait([this](const boost::system::error_code&) { sweep(); });
}

}  // namespace quillane::http
