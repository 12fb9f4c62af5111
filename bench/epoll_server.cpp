// Reference for the benchmark: a bare single-threaded epoll server on 127.0.0.1:4001 that answers
// every request with the service's liveness answer and writes one log line per request.
#include <sys/epoll.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>

#include "reference.h"

namespace {

struct Connection {
    int fd = -1;
    std::string pending;  // bytes of a request not complete yet
    std::string unsent;   // answer bytes the socket did not take at once
    bool closing = false;
    bool waitingWritable = false;
};

reference::PerSecond date;
reference::PerSecond logTime;

void closeConnection(Connection* connection) {
    ::close(connection->fd);  // also leaves the epoll set
    delete connection;
}

void watch(int epoll, Connection* connection, bool writable) {
    if (connection->waitingWritable == writable) return;
    connection->waitingWritable = writable;
    epoll_event event{};
    event.events = writable ? EPOLLOUT : EPOLLIN;
    event.data.ptr = connection;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, connection->fd, &event);
}

// Sends what is unsent, in one send when the socket takes it all; false when the connection broke.
bool flush(int epoll, Connection* connection) {
    std::string& out = connection->unsent;
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(connection->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    out.erase(0, sent);
    watch(epoll, connection, !out.empty());
    return true;
}

// Reads what arrived; false when the peer closed or the connection broke.
bool receive(Connection* connection) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            connection->pending.append(buffer, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < sizeof buffer) return true;
        } else if (n < 0 && errno == EAGAIN) {
            return true;
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

void onEvent(int epoll, Connection* connection, std::uint32_t events) {
    if (!(events & EPOLLOUT)) {
        if (!receive(connection)) return closeConnection(connection);
        if (!reference::answerRequests(connection->pending, connection->unsent, date, logTime)) connection->closing = true;
    }
    if (!flush(epoll, connection)) return closeConnection(connection);
    if (connection->closing && connection->unsent.empty()) closeConnection(connection);
}

void acceptAll(int epoll, int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        reference::setNoDelay(fd);
        auto* connection = new Connection;
        connection->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = connection;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const int listener = reference::listenLoopback(SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the listener
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

    epoll_event ready[256];
    for (;;) {
        const int count = ::epoll_wait(epoll, ready, 256, -1);
        for (int i = 0; i < count; ++i) {
            auto* connection = static_cast<Connection*>(ready[i].data.ptr);
            if (connection == nullptr) {
                acceptAll(epoll, listener);
            } else {
                onEvent(epoll, connection, ready[i].events);
            }
        }
    }
}
