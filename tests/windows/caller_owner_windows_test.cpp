// The Windows owner lookup on real loopback connections of this process: the TCP table names this
// process as the owner of the client's end, in the service's own session and user, so the caller is
// admitted; a port pair nobody uses has no owner. The rule over the facts is the same on every
// system, and its table runs in the Linux unit suite (tests/unit/caller_owner_test.cpp).
#include <winsock2.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/caller_owner.h"

namespace {

using quillane::http::CallerFacts;
using quillane::http::lookUpCaller;
using quillane::http::ownerVerdict;
using tcp = boost::asio::ip::tcp;

// A connection of this process to a listener of its own, after the client's first bytes: Wine
// enters a connection's owner in its table once the owner has sent on it.
struct LoopbackConnection {
    explicit LoopbackConnection(const boost::asio::ip::address& address)
        : acceptor(io, {address, 0}), client(io), server(io) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        boost::asio::write(client, boost::asio::buffer("GET", 3));
    }
    boost::asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket client;
    tcp::socket server;
};

TEST(CallerOwnerWindows, ThisProcessIsTheOwnerOfItsIpv4ClientEnd) {
    quillane::http::prepareCallerLookups();
    LoopbackConnection connection(boost::asio::ip::address_v4::loopback());
    const CallerFacts facts = lookUpCaller(connection.server.remote_endpoint(), connection.server.local_endpoint());
    ASSERT_EQ(facts.lookup, CallerFacts::Lookup::found);
    EXPECT_EQ(facts.kind, "session");
    EXPECT_EQ(facts.caller, facts.own);
    EXPECT_NE(facts.sameUser, false);
    EXPECT_TRUE(ownerVerdict(facts).admitted);
}

TEST(CallerOwnerWindows, APortPairNobodyUsesHasNoOwner) {
    LoopbackConnection connection(boost::asio::ip::address_v4::loopback());
    const tcp::endpoint unused(boost::asio::ip::address_v4::loopback(), 1);
    EXPECT_EQ(lookUpCaller(unused, connection.server.local_endpoint()).lookup, CallerFacts::Lookup::notFound);
}

// Windows names the owner of an IPv6 end as of an IPv4 one. Wine enters no owner for IPv6 (process
// id 0, the idle process): then the caller is unknown, and refused, never taken for another session.
TEST(CallerOwnerWindows, AnIpv6ClientEndIsThisProcessOrUnknown) {
    boost::asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback";
    LoopbackConnection connection(boost::asio::ip::address_v6::loopback());
    const CallerFacts facts = lookUpCaller(connection.server.remote_endpoint(), connection.server.local_endpoint());
    RecordProperty("ipv6Lookup", facts.lookup == CallerFacts::Lookup::found ? "found" : "not found");
    std::printf("IPv6 client end: %s\n", facts.lookup == CallerFacts::Lookup::found ? "owner found" : "no owner named");
    if (facts.lookup == CallerFacts::Lookup::found) {
        EXPECT_TRUE(ownerVerdict(facts).admitted);
    } else {
        EXPECT_EQ(facts.lookup, CallerFacts::Lookup::notFound);
        EXPECT_FALSE(ownerVerdict(facts).admitted);
    }
}

}  // namespace
