// Start-up, the single-instance probe, restart, listening addresses and a missing standard error.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"

namespace quillane::test {
namespace {

// Starts the service as a process in each test, under different conditions, and checks its log
// lines, exit code, sockets and limits from outside. Each test owns its Service objects, and since
// the port is fixed at 4001, one instance has to be gone before the next test starts its own. This
// helper shows that some instance answers on the port; tests pair it with waitForExit(0ms), which
// looks without waiting, to show that the process they started is still alive.
void expectServing() {
    const auto response = exchange(get("/status"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{\"success\":true}\n");
}

TEST(Startup, WritesItsTwoStartLinesAndServes) {
    Service service;
    const auto lines = service.waitForLogLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(logField(lines[0], "level"), "info");
    EXPECT_EQ(logField(lines[0], "msg"), "Starting quillane server");
    EXPECT_EQ(logField(lines[1], "msg"), "Starting server");
    EXPECT_TRUE(lines[1].ends_with(" port=\":4001\"")) << lines[1];
    EXPECT_TRUE(lines[0].starts_with("time=\"")) << lines[0];
    expectServing();
    EXPECT_FALSE(service.waitForExit(0ms));
}

TEST(Startup, SecondCopyWritesOneLineAndExits1) {
    Service first;
    expectServing();
    ServiceOptions options;
    // This copy is expected to exit instead of serving, so its construction must not wait for it
    // to serve.
    options.waitUntilServing = false;
    Service second(options);
    // The exit is awaited before the log is read, so the count of one line covers the whole run.
    ASSERT_EQ(second.waitForExit(underWine() ? 60s : 10s), 1);
    const auto lines = second.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(logField(lines[0], "level"), "info");
    EXPECT_EQ(logField(lines[0], "msg"), "Port is already in use. Exiting...");
    expectServing();
    EXPECT_FALSE(first.waitForExit(0ms));
}

TEST(Startup, RestartsAtOnceAfterAKillWhileConnectionsLinger) {
    {
        Service first;
        // Connections that the server closed first leave sockets in TIME_WAIT on its side.
        for (int i = 0; i < 50; ++i) {
            Connection connection;
            ASSERT_TRUE(connection.send("GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            ASSERT_TRUE(connection.read());
            ASSERT_TRUE(connection.closedByServer());
        }
        first.kill();
    }
    // On Linux, binding a port with sockets in TIME_WAIT fails unless address reuse is set, and
    // the probe must not take those sockets for a running copy.
    Service second;
    EXPECT_FALSE(second.waitForExit(0ms)) << "the restart was refused";
    expectServing();
}

// Local addresses of the sockets listening on port 4001, from /proc/net/tcp and tcp6.
std::set<std::string> listeningAddresses() {
    std::set<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // column titles
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is LISTEN, and 0FA1 is the port in hex: 15 * 256 + 10 * 16 + 1 = 4001.
            if (state == "0A" && local.ends_with(":0FA1")) found.insert(local.substr(0, local.find(':')));
        }
    }
    return found;
}

TEST(Startup, ListensOnLoopbackOnly) {
    Service service;
    expectServing();
    const std::set<std::string> expected = {"0100007F", "00000000000000000000000001000000"};
    EXPECT_EQ(listeningAddresses(), expected);
}

// The soft descriptor limit is raised to the hard one, so that idle connections do not run it out.
TEST(Startup, RaisesItsDescriptorLimitToTheHardLimit) {
    if (underWine()) GTEST_SKIP() << "descriptor limits of Linux processes";
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 512) GTEST_SKIP() << "a hard limit too low to show the raise";
    ServiceOptions options;
    // The service starts at 256, so finding soft equal to hard proves a raise only when the hard
    // limit is higher, hence the skip above.
    options.descriptorSoftLimit = 256;
    Service service(options);
    std::ifstream limits("/proc/" + std::to_string(service.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    // The row's title contains spaces, so it is cut off before the limits are read as separate
    // words.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
}

TEST(Startup, ServesWithoutAStandardError) {
    ServiceOptions options;
    options.closeStandardError = true;
    Service service(options);
    expectServing();
    // The first request may be the one whose log write fails; the second shows that the service
    // survived it.
    expectServing();
    EXPECT_FALSE(service.waitForExit(0ms));

    ServiceOptions secondOptions = options;
    secondOptions.waitUntilServing = false;
    Service second(secondOptions);
    // The exit code must still be 1 although this copy has nowhere to write its line.
    EXPECT_EQ(second.waitForExit(underWine() ? 60s : 10s), 1);
}

}  // namespace
}  // namespace quillane::test
