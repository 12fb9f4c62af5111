// The owner of a connection's client end from the TCP table with owning process ids: the process
// whose local end is the client's address and port, and the remote end the service's. Its session
// is compared with the service's; its user too, where the process can be opened to ask.
#include "http/caller_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quillane::http {
namespace {

// The service's own session and user, read once at start.
struct OwnIdentity {
    DWORD session = 0;
    std::vector<unsigned char> user;  // the token user's SID; empty when it could not be read
};

// The SID of the user a process runs as; empty when the process or its token cannot be opened.
std::vector<unsigned char> processUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    std::vector<unsigned char> sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        if (IsValidSid(user)) {
            const auto* bytes = static_cast<const unsigned char*>(user);
            sid.assign(bytes, bytes + GetLengthSid(user));
        }
    }
    CloseHandle(token);
    return sid;
}

OwnIdentity readOwnIdentity() {
    OwnIdentity own;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own.session)) own.session = 0xFFFFFFFF;  // no caller matches
    own.user = processUser(GetCurrentProcess());
    return own;
}

const OwnIdentity& ownIdentity() {
    static const OwnIdentity own = readOwnIdentity();
    return own;
}

// The whole table of one family; empty with failed set when the call fails.
std::vector<unsigned char> tcpTable(ULONG family, bool& failed) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    // The table may grow between the call that sizes it and the one that fills it: a few tries.
    for (int attempt = 0; attempt < 4; ++attempt) {
        table.resize(size);
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                                 TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) {
            failed = false;
            return table;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        size += 4096;
    }
    failed = true;
    return {};
}

// Ports in the table are in network order, in the low 16 bits.
bool samePort(DWORD tablePort, unsigned short port) { return (tablePort & 0xFFFF) == htons(port); }

// The process id owning the end client with peer service; nothing when the table has no such row.
std::optional<DWORD> ownerPid4(const std::vector<unsigned char>& table, const boost::asio::ip::tcp::endpoint& client,
                               const boost::asio::ip::tcp::endpoint& service) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    const auto clientAddress = client.address().to_v4().to_bytes();
    const auto serviceAddress = service.address().to_v4().to_bytes();
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (samePort(row.dwLocalPort, client.port()) && samePort(row.dwRemotePort, service.port()) &&
            std::memcmp(&row.dwLocalAddr, clientAddress.data(), 4) == 0 &&
            std::memcmp(&row.dwRemoteAddr, serviceAddress.data(), 4) == 0) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

std::optional<DWORD> ownerPid6(const std::vector<unsigned char>& table, const boost::asio::ip::tcp::endpoint& client,
                               const boost::asio::ip::tcp::endpoint& service) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    const auto clientAddress = client.address().to_v6().to_bytes();
    const auto serviceAddress = service.address().to_v6().to_bytes();
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (samePort(row.dwLocalPort, client.port()) && samePort(row.dwRemotePort, service.port()) &&
            std::memcmp(row.ucLocalAddr, clientAddress.data(), 16) == 0 &&
            std::memcmp(row.ucRemoteAddr, serviceAddress.data(), 16) == 0) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

// Whether the process runs as the service's user; nothing when it cannot be opened to ask.
std::optional<bool> runsAsOwnUser(DWORD pid) {
    const OwnIdentity& own = ownIdentity();
    if (own.user.empty()) return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    const std::vector<unsigned char> user = processUser(process);
    CloseHandle(process);
    if (user.empty()) return std::nullopt;
    return EqualSid(const_cast<unsigned char*>(user.data()), const_cast<unsigned char*>(own.user.data())) != FALSE;
}

}  // namespace

CallerFacts lookUpCaller(const boost::asio::ip::tcp::endpoint& client, const boost::asio::ip::tcp::endpoint& service) {
    CallerFacts facts;
    facts.kind = "session";
    const bool v4 = client.address().is_v4();
    if (v4 != service.address().is_v4()) return facts;
    bool failed = true;
    const std::vector<unsigned char> table = tcpTable(v4 ? AF_INET : AF_INET6, failed);
    if (failed) return facts;
    const std::optional<DWORD> pid = v4 ? ownerPid4(table, client, service) : ownerPid6(table, client, service);
    facts.lookup = CallerFacts::Lookup::notFound;
    // Process id 0 is the idle process: no program's end, so no owner (Wine names no other).
    DWORD session = 0;
    if (!pid || *pid == 0 || !ProcessIdToSessionId(*pid, &session)) return facts;
    facts.lookup = CallerFacts::Lookup::found;
    facts.caller = session;
    facts.own = ownIdentity().session;
    facts.sameUser = runsAsOwnUser(*pid);
    return facts;
}

void prepareCallerLookups() { ownIdentity(); }

}  // namespace quillane::http
