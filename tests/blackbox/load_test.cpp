// Load, bounded in count and time: 64 connections reading the card together for a few seconds, then
// 500 connections one after another, each reading once; the same round twice. Every answer must be
// complete and correct. Reads cost the service no thread (they run in its reader child); it gives
// back what the load took: its sockets at once, the reader child after its idle spell (shortened
// here), and its memory does not grow from one round to the next. Nothing here judges speed; the
// figures are printed for the record.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "harness.h"
#include "process_status.h"

namespace quillane::test {
namespace {

constexpr int concurrentConnections = 64;
constexpr int maxRequestsPerConnection = 100;
constexpr auto concurrentSpell = 3s;
constexpr int sequentialConnections = 500;
constexpr auto readerIdleLimit = 1s;

struct Tally {
    std::atomic<long> answers{0};
    std::atomic<long> errors{0};

    void count(const std::optional<Response>& response, const std::string& expected) {
        if (response && response->status == 200 && response->body == expected) {
            ++answers;
        } else {
            ++errors;
        }
    }
};

// What the service holds at one moment.
struct Snapshot {
    long threads;
    long descriptors;
    long residentKb;
};

Snapshot snapshot(pid_t pid) { return {threadCount(pid), openDescriptors(pid), residentKilobytes(pid)}; }

class Load : public testing::Test {
protected:
    void SetUp() override {
        if (underWine()) GTEST_SKIP() << "reads /proc of the service process";
        ASSERT_FALSE(expected.empty());
        ServiceOptions options;
        options.environment["PYKCS11LIB"] = virtualCardModule();
        options.environment["QUILLANE_VIRTUAL_CARD"] = std::nullopt;
        options.environment["QUILLANE_TEST_READ_LIMITS"] =
            "30000," + std::to_string(std::chrono::milliseconds(readerIdleLimit).count());
        // Thousands of reads log the whole document each: the log goes nowhere, as in ordinary use.
        devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        options.standardError = devNull;
        service = std::make_unique<Service>(options);
        ASSERT_FALSE(service->waitForExit(0ms));
    }
    void TearDown() override {
        service.reset();
        if (devNull >= 0) close(devNull);
    }

    // 64 connections opened first, then each reads over and over until the spell or its count ends.
    // Returns the most threads the service had meanwhile.
    long readTogether(Tally& tally) {
        std::atomic<bool> reading{true};
        std::atomic<long> peak{0};
        std::thread sampler([&] {
            while (reading) {
                peak = std::max(peak.load(), threadCount(service->pid()));
                std::this_thread::sleep_for(20ms);
            }
        });
        std::latch connected(concurrentConnections);
        // No connection ends before all have had an answer, so that all 64 are open at once.
        std::latch answeredOnce(concurrentConnections);
        std::vector<std::thread> clients;
        for (int i = 0; i < concurrentConnections; ++i) {
            clients.emplace_back([&] {
                Connection connection;
                connected.arrive_and_wait();
                const auto until = std::chrono::steady_clock::now() + concurrentSpell;
                for (int n = 0; n < maxRequestsPerConnection && std::chrono::steady_clock::now() < until; ++n) {
                    std::optional<Response> response;
                    if (connection.send(get("/readeid"))) response = connection.read();
                    tally.count(response, expected);
                    if (n == 0) answeredOnce.arrive_and_wait();
                    if (!response) return;
                }
            });
        }
        for (auto& client : clients) client.join();
        reading = false;
        sampler.join();
        return peak;
    }

    void readOneAfterAnother(Tally& tally) {
        for (int i = 0; i < sequentialConnections; ++i) tally.count(exchange(get("/readeid")), expected);
    }

    // The service's state once it has seen every connection of the round end.
    Snapshot settled(long idleDescriptors) {
        settle([&] { return openDescriptors(service->pid()); }, [&](long n) { return n <= idleDescriptors; }, 10s);
        return snapshot(service->pid());
    }

    const std::string expected = readFile(fixture("sample-card-document.json"));
    std::unique_ptr<Service> service;
    int devNull = -1;
};

void print(const char* when, const Snapshot& s) {
    std::printf("  %-26s threads %3ld  descriptors %3ld  resident %6ld kB\n", when, s.threads, s.descriptors, s.residentKb);
}

TEST_F(Load, EveryAnswerCompleteAndEverythingGivenBack) {
    const pid_t pid = service->pid();
    std::this_thread::sleep_for(300ms);  // the start-up check's connection is gone
    const Snapshot idle = snapshot(pid);
    ASSERT_TRUE(exchange(get("/readeid")));
    // The reader child's channel and the watch on its end (a pidfd) stay open while reads come.
    const long readingDescriptors = settled(idle.descriptors + 2).descriptors;
    EXPECT_EQ(readingDescriptors, idle.descriptors + 2);
    std::printf("load on the virtual card:\n");
    print("idle", idle);

    std::vector<Snapshot> afterRound;
    std::vector<long> peakThreads;
    for (int round = 1; round <= 2; ++round) {
        Tally together, sequential;
        peakThreads.push_back(readTogether(together));
        readOneAfterAnother(sequential);
        afterRound.push_back(settled(readingDescriptors));
        std::printf(
            "round %d: %d connections together: %ld answers, %ld errors, peak threads %ld; "
            "%d connections one after another: %ld answers, %ld errors\n",
            round, concurrentConnections, together.answers.load(), together.errors.load(), peakThreads.back(),
            sequentialConnections, sequential.answers.load(), sequential.errors.load());
        print("after the round", afterRound.back());

        EXPECT_EQ(together.errors, 0);
        EXPECT_GE(together.answers, concurrentConnections);
        EXPECT_EQ(sequential.errors, 0);
        EXPECT_EQ(sequential.answers, sequentialConnections);
        // Connections and reads live on the event loop; the reads themselves run in the child.
        EXPECT_LE(peakThreads.back(), idle.threads);
        EXPECT_EQ(afterRound.back().threads, idle.threads);
        EXPECT_EQ(afterRound.back().descriptors, readingDescriptors) << "sockets left open";
    }
    if (!underSanitizer()) {
        EXPECT_LT(afterRound[1].residentKb - afterRound[0].residentKb, 4096) << "memory grows round by round";
    }

    // After its idle spell the reader child ends and its channel closes; the next read starts another.
    const Snapshot rested = settled(idle.descriptors);
    print("after the idle spell", rested);
    EXPECT_EQ(rested.descriptors, idle.descriptors);
    EXPECT_EQ(settle([&] { return static_cast<long>(childrenOf(pid).size()); }, [](long n) { return n == 0; }, 10s), 0);
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->body == expected) << response->body.substr(0, 200);
}

}  // namespace
}  // namespace quillane::test
