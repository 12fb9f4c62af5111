/*
 * Keeps one entry per watched socket and closes the overdue ones in a periodic sweep. A Watch adds
 * its entry and overwrites it at each step; the sweep and closeOldestIdle reset the entry of a
 * socket they close, so it is not picked again until a new deadline is set. The entry itself stays
 * until the Watch is destroyed.
 */
#include "http/deadlines.h"

namespace quillane::http {

Deadlines::Deadlines(boost::asio::io_context& io, Clock::duration sweepPeriod) : timer_(io), sweepPeriod_(sweepPeriod) {}

Deadlines::Watch::Watch(Deadlines& deadlines, boost::asio::ip::tcp::socket& socket)
    : deadlines_(deadlines),
      entry_(deadlines.entries_.insert(deadlines.entries_.end(), Entry{&socket, Clock::time_point::max()})) {
    // sweeping_ stays true while a wait is pending, even a cancelled one, so a Watch made before
    // that handler runs starts no second chain of sweeps.
    if (!deadlines_.sweeping_) deadlines_.sweep();
}

Deadlines::Watch::~Watch() {
    deadlines_.entries_.erase(entry_);
    if (deadlines_.entries_.empty()) deadlines_.timer_.cancel();  // the sweep then ends at once
}

void Deadlines::Watch::expireAfter(Clock::duration limit) { expireAt(Clock::now() + limit); }

void Deadlines::Watch::expireAt(Clock::time_point deadline) { *entry_ = {entry_->socket, deadline, false}; }

void Deadlines::Watch::idleUntil(Clock::time_point deadline) { *entry_ = {entry_->socket, deadline, true}; }

void Deadlines::Watch::never() { expireAt(Clock::time_point::max()); }

bool Deadlines::closeOldestIdle() {
    Entry* oldest = nullptr;
    for (Entry& entry : entries_) {
        if (entry.idle && (oldest == nullptr || entry.deadline < oldest->deadline)) oldest = &entry;
    }
    if (oldest == nullptr) return false;
    boost::system::error_code ignored;
    oldest->socket->close(ignored);
    *oldest = {oldest->socket, Clock::time_point::max(), false};
    return true;
}

// Closes the overdue sockets, then looks again after a period while connections remain; an idle
// service has no timer running.
void Deadlines::sweep() {
    const auto now = Clock::now();
    for (Entry& entry : entries_) {
        if (entry.deadline > now) continue;
        boost::system::error_code ignored;
        entry.socket->close(ignored);
        entry = {entry.socket, Clock::time_point::max(), false};
    }
    sweeping_ = !entries_.empty();
    if (!sweeping_) return;
    timer_.expires_after(sweepPeriod_);
    // The error is ignored because a cancelled wait must sweep too: that run clears sweeping_, or
    // goes on if a new Watch came meanwhile.
    timer_.async_wait([this](const boost::system::error_code&) { sweep(); });
}

}  // namespace quillane::http
