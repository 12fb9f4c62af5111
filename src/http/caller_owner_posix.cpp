// The owner of a connection's client end from the kernel's socket diagnostics: one exact lookup of
// the client's address and port over NETLINK_SOCK_DIAG, which needs no privilege.
#include "http/caller_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

namespace quillane::http {
namespace {

// One netlink socket for the process, opened at start (prepareCallerLookups): a lookup then needs
// no descriptor of its own, and still works when connections have taken every one. Lookups take
// turns on it; each answer is matched to its request by sequence number.
class DiagSocket {
public:
    // The answer's bytes to the request, or nothing when the socket cannot be had or fails.
    template <typename Request>
    std::optional<std::size_t> exchange(Request& request, std::span<char> answer) {
        const std::lock_guard lock(mutex_);
        if (fd_ < 0) open();
        if (fd_ < 0) return std::nullopt;
        request.header.nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
            return std::nullopt;
        }
        // An answer left over from a lookup that gave up waiting is skipped; a few at most.
        for (int skipped = 0; skipped < 8; ++skipped) {
            const ssize_t received = recv(fd_, answer.data(), answer.size(), 0);
            if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
            if (reinterpret_cast<const nlmsghdr*>(answer.data())->nlmsg_seq == sequence_) {
                return static_cast<std::size_t>(received);
            }
        }
        return std::nullopt;
    }

    void prepare() {
        const std::lock_guard lock(mutex_);
        if (fd_ < 0) open();
    }

    static DiagSocket& process() {
        static DiagSocket socket;
        return socket;
    }

private:
    void open() {
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return;
        // The kernel answers while the request is sent; the limit only bounds a kernel that would not.
        const timeval limit{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

void putAddress(__be32 (&to)[4], const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&to[0], bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&to[0], bytes.data(), bytes.size());
    }
}

// The lookup of the socket whose own end is client and whose peer is service.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

DiagRequest exactLookup(const boost::asio::ip::tcp::endpoint& client, const boost::asio::ip::tcp::endpoint& service) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(client.port());
    request.body.id.idiag_dport = htons(service.port());
    putAddress(request.body.id.idiag_src, client.address());
    putAddress(request.body.id.idiag_dst, service.address());
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The kernel's answer: the socket's record, or an error (ENOENT: no such socket).
CallerFacts readAnswer(std::span<char> answer) {
    int length = static_cast<int>(answer.size());
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            CallerFacts facts;
            if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && failure->error == -ENOENT) {
                facts.lookup = CallerFacts::Lookup::notFound;
            }
            return facts;
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        return {CallerFacts::Lookup::found, "user", record->idiag_uid, static_cast<std::uint32_t>(getuid()), std::nullopt};
    }
    return {};
}

}  // namespace

CallerFacts lookUpCaller(const boost::asio::ip::tcp::endpoint& client, const boost::asio::ip::tcp::endpoint& service) {
    if (client.address().is_v4() != service.address().is_v4()) return {};
    DiagRequest request = exactLookup(client, service);
    alignas(nlmsghdr) std::array<char, 8192> answer;
    const std::optional<std::size_t> received = DiagSocket::process().exchange(request, answer);
    if (!received) return {};
    return readAnswer(std::span(answer.data(), *received));
}

void prepareCallerLookups() { DiagSocket::process().prepare(); }

}  // namespace quillane::http
