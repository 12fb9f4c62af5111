#pragma once
// Who runs the program at the client's end of a loopback connection. Every user of the computer can
// reach the loopback address, so the card is read only for a caller of the service's own user (on
// Windows, of its own session). The system lookups live in caller_owner_posix.cpp (the kernel's
// socket diagnostics) and caller_owner_windows.cpp (the TCP table with owning processes); what they
// found is judged here, by one rule for both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace quillane::http {

// What the system told of the client's end of a connection, beside the service's own identity.
struct CallerFacts {
    enum class Lookup {
        found,     // the client's end and its owner
        notFound,  // no such socket, or no owner the system would name (a process already gone)
        failed,    // the system could not be asked (the table or the diagnostics call failed)
    };
    Lookup lookup = Lookup::failed;
    // Found only. Linux: user ids; Windows: session ids; kind names which, for the log.
    std::string_view kind = "user";
    std::uint32_t caller = 0;
    std::uint32_t own = 0;
    // Windows: whether the caller's process runs as the service's user, when it could be opened
    // to ask; nothing otherwise (and on Linux, where the user id says it all).
    std::optional<bool> sameUser;
};

struct CallerVerdict {
    bool admitted = false;
    // For a refusal's log line: who was refused, or why the caller is unknown. Never card data.
    std::string who;
};

// The rule: admitted only when the caller was found and is the service's own (user id on Linux;
// session, and user where it could be read, on Windows). An owner that cannot be found is refused.
CallerVerdict ownerVerdict(const CallerFacts& facts);

// Asks the system who owns the client's end of the connection from client to service.
CallerFacts lookUpCaller(const boost::asio::ip::tcp::endpoint& client, const boost::asio::ip::tcp::endpoint& service);

// What lookUpCaller needs of the service's own identity, read once at start (Windows: the session and
// the user; Linux: nothing to prepare). Call before serving.
void prepareCallerLookups();

}  // namespace quillane::http
