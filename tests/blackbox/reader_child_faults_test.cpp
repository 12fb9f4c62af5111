// A module that crashes, exits or aborts in any call fails the read it was making, and nothing more:
// the service answers meanwhile, the next read succeeds in a fresh child, no zombie is left and the
// service's memory stays. Not a concurrency test: the sanitizers report the crashes and the exit()
// these faults make on purpose, in the child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reader_child.h"

namespace quillane::test {
namespace {

// ---- Faults of the module, call by call

struct FaultCase {
    std::string fault;     // the description line, before "once=<marker>"
    std::string linuxEnd;  // how the child ended on Linux, without a sanitizer
};

std::vector<FaultCase> faultTable() {
    std::vector<FaultCase> cases;
    for (const char* call : {"C_Initialize", "C_GetSlotList", "C_OpenSession", "C_FindObjects", "C_GetAttributeValue"}) {
        cases.push_back({std::string("crash ") + call, "signal 11"});
        cases.push_back({std::string("exit ") + call + " 3", "exit status 3"});
        cases.push_back({std::string("abort ") + call, "signal 6"});
    }
    return cases;
}

TEST(ReaderChildFaults, ModuleThatEndsItsProcessFailsThatReadOnly) {
    CardFolder card;
    Service service(onCard(card));
    ASSERT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
    const long residentBefore = residentKilobytes(service.pid());
    const auto cases = faultTable();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FaultCase& c = cases[i];
        SCOPED_TRACE(c.fault);
        card.describe("sample\n" + c.fault + " once=" + card.file("marker-" + std::to_string(i)) + "\n");
        // The child in place meets the fault at once: the module loads the description again at
        // every C_Initialize and slot count.
        Connection reading;
        ASSERT_TRUE(reading.send(get("/readeid")));
        const auto status = exchange(get("/status"));  // answered while the read runs or fails
        ASSERT_TRUE(status);
        EXPECT_EQ(status->body, liveness);
        const auto failed = reading.read(false, 60s);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->body, childEnded);
        const auto next = exchange(get("/readeid"));  // a fresh child; the marker says the fault is spent
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, sampleDocument());
        if (!underWine()) {
            EXPECT_EQ(settle([&] { return zombieChildren(service.pid()); }, [](long n) { return n == 0; }, 10s), 0);
        }
    }
    // Each ended child is reported once reaped, a moment after its read failed.
    settle([&] { return static_cast<long>(endings(service).size()); },
           [&](long n) { return n >= static_cast<long>(cases.size()); }, 10s);
    const auto ended = endings(service);
    std::printf("the children ended by: %s\n", testing::PrintToString(ended).c_str());
    if (underWine()) {
        // A crash is an access violation there.
        EXPECT_GE(std::count(ended.begin(), ended.end(), "exit code 0xC0000005"), 5);
    } else {
        if (!underSanitizer()) {
            for (const FaultCase& c : cases) {
                EXPECT_NE(std::find(ended.begin(), ended.end(), c.linuxEnd), ended.end())
                    << c.fault << ": " << testing::PrintToString(ended);
            }
            EXPECT_LT(residentKilobytes(service.pid()) - residentBefore, 1024) << "the service's memory grew";
        }
    }
    EXPECT_FALSE(service.waitForExit(0ms));
}

// A child that dies in its very first call, before it ever answered.
// A module forks a process that holds the child's channel open, then the child crashes: its death
// is seen from its process status, so the read fails at once rather than at its deadline, and the
// forked process ends with the child's process group.
TEST(ReaderChildFaults, ChildDeathIsSeenThoughAForkedProcessHoldsItsChannel) {
    if (underWine()) GTEST_SKIP() << "forks and process groups of Linux";
    CardFolder card;
    card.describe("sample\nfork C_Initialize 60s\n");
    Service service(onCard(card, "30000,60000"));
    ASSERT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
    const auto children = readerChildren(service.pid());
    ASSERT_EQ(children.size(), 1u);
    const pid_t group = children[0];
    // Live members of the group, zombies left out (whoever reaps an orphan does so in its own time).
    const auto liveInGroup = [group] {
        long live = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
            live += getpgid(pid) == group && processState(pid) != 'Z' && processState(pid) != 0;
        }
        return live;
    };
    EXPECT_EQ(liveInGroup(), 2) << "the child leads a process group, with the forked process in it";

    card.describe("sample\nfork C_Initialize 60s\ncrash C_FindObjects once=" + card.file("crashed") + "\n");
    Connection reading;
    ASSERT_TRUE(reading.send(get("/readeid")));
    const auto failed = reading.read(false, 60s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->body, childEnded) << "not the deadline's message";
    EXPECT_EQ(settle(
                  liveInGroup, [](long live) { return live == 0; }, 10s),
              0)
        << "the forked process outlived the child";
    kill(-group, SIGKILL);  // whatever the outcome, nothing of this test lingers

    const auto next = exchange(get("/readeid"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, sampleDocument());
}

TEST(ReaderChildFaults, FirstReadOfAServiceFailsAloneWhenItsChildDies) {
    CardFolder card;
    card.describe("sample\ncrash C_Initialize once=" + card.file("marker") + "\n");
    Service service(onCard(card));
    EXPECT_EQ(exchange(get("/readeid")).value_or(Response{}).body, childEnded);
    EXPECT_EQ(exchange(get("/status")).value_or(Response{}).body, liveness);
    EXPECT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
    if (!underWine()) {
        EXPECT_EQ(settle([&] { return zombieChildren(service.pid()); }, [](long n) { return n == 0; }, 10s), 0);
    }
}

// ---- A module that keeps memory

const std::string atMemoryLimit =
    failureDocument("Card reading process reached its memory limit of 1024 MiB: pkcs11: 0x2: CKR_HOST_MEMORY");
constexpr long memoryLimitKilobytes = 1024 * 1024;
constexpr long keptPerReadKilobytes = 512 * 1024;

// The "Max address space" line of /proc/<pid>/limits: soft and hard, as written there.
std::string addressSpaceLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max address space")) {
            std::istringstream fields(line.substr(17));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return {};
}

// A module that keeps 512 MiB on every read: a child holds one read's worth, and the next read
// fails with the bound's message, whereupon the child is ended; the read after succeeds in a fresh
// one. No child ever takes more than its bound, and the service answers throughout.
TEST(ReaderChildFaults, ModuleThatKeepsMemoryMeetsTheChildsBoundAndTheNextChildStartsFresh) {
    if (underSanitizer()) GTEST_SKIP() << "a sanitizer's build runs its reader child unbounded";
    // Wine 8 takes the job's process memory limit without a word and never enforces it: there the
    // child of this test holds all six reads' worth, 3 GiB.
    if (underWine()) GTEST_SKIP() << "Wine does not enforce a job's process memory limit";
    CardFolder card;
    card.describe(readFile(fixture("virtual-card/keeps-512-mib-per-read.txt")));
    Service service(onCard(card));
    std::vector<pid_t> children;  // the child that made each read that succeeded
    const auto named = [](const std::string& body) { return body == sampleDocument() ? "the sample card's document" : body; };
    for (int read = 0; read < 6; ++read) {
        SCOPED_TRACE("read " + std::to_string(read));
        const auto answer = exchange(get("/readeid"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(exchange(get("/status")).value_or(Response{}).body, liveness);
        for (const pid_t child : readerChildren(service.pid())) {
            std::printf("after read %d: child %d, VmPeak %ld kB, VmHWM %ld kB\n", read, static_cast<int>(child),
                        statusField(child, "VmPeak"), peakResidentKilobytes(child));
        }
        if (read % 2 == 1) {
            EXPECT_EQ(named(answer->body), atMemoryLimit) << "the child holds " << read + 1 << " reads' worth";
            // Ended with its read: nothing of what the module kept is left.
            EXPECT_EQ(settle([&] { return static_cast<long>(readerChildren(service.pid()).size()); },
                             [](long n) { return n == 0; }, 10s),
                      0);
            continue;
        }
        EXPECT_EQ(named(answer->body), named(sampleDocument()));
        const auto running = readerChildren(service.pid());
        ASSERT_EQ(running.size(), 1u);
        const pid_t child = running[0];
        EXPECT_EQ(std::count(children.begin(), children.end(), child), 0) << "a fresh child";
        children.push_back(child);
        EXPECT_EQ(addressSpaceLimit(child), "1073741824 1073741824");
        EXPECT_GE(peakResidentKilobytes(child), keptPerReadKilobytes) << "the module's pages are resident";
        EXPECT_LE(statusField(child, "VmPeak"), memoryLimitKilobytes);
    }
    EXPECT_EQ(children.size(), 3u);
    EXPECT_EQ(settle([&] { return zombieChildren(service.pid()); }, [](long n) { return n == 0; }, 10s), 0);
}

// ---- Request frames the child cannot take

// A frame's header as the service writes it: kind, request id and payload length, little-endian.
std::string frameHeader(std::uint32_t kind, std::uint32_t length) {
    std::string header;
    for (const std::uint32_t field : {kind, 7u, length}) {
        for (int shift = 0; shift < 32; shift += 8) header += static_cast<char>((field >> shift) & 0xFF);
    }
    return header;
}

// The child on its own, its channel a pipe that holds the frames and then ends.
TEST(ReaderChildFaults, MalformedRequestFrameIsLoggedAndEndsTheChildWithStatusTwo) {
    struct Case {
        const char* name;
        std::string channel;  // all the child reads before its channel closes
        int status;
        std::string err;  // what the log line says was wrong; empty: no line at all
    };
    const std::string noHeader = "a header of no known kind, or of more than 67108864 bytes";
    const std::vector<Case> cases = {
        {"an unknown kind", frameHeader(99, 0), 2, noHeader},
        {"a length beyond any frame's", frameHeader(1, (64u << 20) + 1), 2, noHeader},
        {"a proof request beyond a request's limit", frameHeader(5, (2u << 20) + 1), 2,
         "a request of 2097153 bytes, more than 2097152"},
        {"an answer's kind", frameHeader(2, 0), 2, "kind 2 with 0 bytes is no request"},
        {"a read with a payload", frameHeader(1, 3) + "abc", 2, "kind 1 with 3 bytes is no request"},
        // A channel that closes is the service ending the child, or ended: no fault, no line.
        {"nothing", "", 0, ""},
        {"a header cut short", frameHeader(1, 0).substr(0, 5), 0, ""},
        {"a payload cut short", frameHeader(5, 10) + "abc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOptions options;
        options.arguments = {"--reader-child"};
        options.standardInput = c.channel;
        options.waitUntilServing = false;
        Service child(options);
        ASSERT_EQ(child.waitForExit(60s), c.status);
        const auto lines = child.logLines();
        std::vector<std::string> reasons;
        for (const std::string& line : lines) {
            if (logField(line, "level") == "error" && logField(line, "msg") == "Reader child: malformed request frame") {
                reasons.push_back(logField(line, "err").value_or(""));
            }
        }
        EXPECT_EQ(reasons, c.err.empty() ? std::vector<std::string>() : std::vector<std::string>{c.err});
        if (!underWine()) {
            EXPECT_EQ(lines.size(), reasons.size()) << testing::PrintToString(lines);  // nothing else
        }
    }
}

}  // namespace
}  // namespace quillane::test
