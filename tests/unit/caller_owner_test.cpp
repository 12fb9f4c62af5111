// Who may use the card: the rule over what the system reports of a caller, as a table, and the
// Linux lookup itself on real loopback connections of this process.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http/caller_owner.h"

namespace {

using quillane::http::CallerFacts;
using quillane::http::lookUpCaller;
using quillane::http::ownerVerdict;
using Lookup = CallerFacts::Lookup;
using tcp = boost::asio::ip::tcp;

// The same rule serves both systems: Linux reports user ids; Windows session ids, and whether the
// caller's process runs as the service's user when it could be opened.
TEST(CallerOwner, OnlyTheServicesOwnCallerIsAdmitted) {
    struct Case {
        const char* name;
        CallerFacts facts;
        bool admitted;
        const char* who;
    };
    const Case cases[] = {
        {"same user", {Lookup::found, "user", 1000, 1000, std::nullopt}, true, ""},
        {"another user", {Lookup::found, "user", 65534, 1000, std::nullopt}, false, "user 65534"},
        {"root calling a user's service", {Lookup::found, "user", 0, 1000, std::nullopt}, false, "user 0"},
        {"same session, same user", {Lookup::found, "session", 2, 2, true}, true, ""},
        {"same session, process not opened", {Lookup::found, "session", 2, 2, std::nullopt}, true, ""},
        {"same session, another user", {Lookup::found, "session", 2, 2, false}, false, "session 2, another user"},
        {"other session", {Lookup::found, "session", 3, 2, std::nullopt}, false, "session 3"},
        {"other session, same user", {Lookup::found, "session", 3, 2, true}, false, "session 3"},
        {"owner not found", {Lookup::notFound, "session", 0, 2, std::nullopt}, false, "owner not found"},
        {"table call failing", {Lookup::failed, "session", 0, 2, std::nullopt}, false, "owner lookup failed"},
        {"diagnostics failing", {Lookup::failed, "user", 1000, 1000, std::nullopt}, false, "owner lookup failed"},
    };
    for (const Case& c : cases) {
        const auto verdict = ownerVerdict(c.facts);
        EXPECT_EQ(verdict.admitted, c.admitted) << c.name;
        EXPECT_EQ(verdict.who, c.who) << c.name;
    }
}

// A connection of this process to a listener of its own, over the address given.
struct LoopbackConnection {
    explicit LoopbackConnection(const boost::asio::ip::address& address) : acceptor(io, {address, 0}), client(io), server(io) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    boost::asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket client;
    tcp::socket server;
};

bool hasIpv6Loopback() {
    boost::asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
}

TEST(CallerOwner, TheKernelNamesTheUserAtTheClientsEnd) {
    std::vector<boost::asio::ip::address> addresses{boost::asio::ip::address_v4::loopback()};
    if (hasIpv6Loopback()) addresses.push_back(boost::asio::ip::address_v6::loopback());
    for (const auto& address : addresses) {
        LoopbackConnection connection(address);
        const CallerFacts facts = lookUpCaller(connection.server.remote_endpoint(), connection.server.local_endpoint());
        ASSERT_EQ(facts.lookup, Lookup::found) << address;
        EXPECT_EQ(facts.caller, getuid()) << address;
        EXPECT_EQ(facts.own, getuid()) << address;
        EXPECT_TRUE(ownerVerdict(facts).admitted) << address;

        // A port pair nobody uses has no owner.
        const tcp::endpoint unused(address, 1);
        EXPECT_EQ(lookUpCaller(unused, connection.server.local_endpoint()).lookup, Lookup::notFound) << address;
    }
}

}  // namespace
