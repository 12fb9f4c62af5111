// The reader child: a read past its deadline fails and its child is ended; the module's contract is
// kept; the service itself never maps the module and keeps no thread per read; its child never
// outlives it. (Modules that end their process: reader_child_faults_test.cpp.)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "reader_child.h"

namespace quillane::test {
namespace {

TEST(ReaderChild, ReadPastItsDeadlineFailsAndTheChildIsEnded) {
    CardFolder card;
    card.describe("sample\nhang C_FindObjects data 60000ms\n");
    Service service(onCard(card, "1500,60000"));
    Connection reading;
    ASSERT_TRUE(reading.send(get("/readeid")));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(get("/status")).value_or(Response{}).body, liveness);
    const auto failed = reading.read(false, 60s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->body, tookTooLong);
    EXPECT_EQ(settle([&] { return static_cast<long>(readerChildren(service.pid()).size()); }, [](long n) { return n == 0; }, 10s),
              0)
        << "the hanging child still runs";
    if (!underWine()) {
        EXPECT_EQ(settle([&] { return zombieChildren(service.pid()); }, [](long n) { return n == 0; }, 10s), 0);
    }
    card.describe("sample\n");
    EXPECT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
}

// ---- The module's contract, as when it ran in the service

TEST(ReaderChild, ModuleIsInitialisedOnceAndSessionsAreClosed) {
    CardFolder card;
    Service service(onCard(card));
    // Sixteen first reads at once: one child, one C_Initialize answered CKR_OK, the rest find it done.
    constexpr int together = 16;
    std::vector<std::unique_ptr<Connection>> readers;
    for (int i = 0; i < together; ++i) {
        readers.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(readers.back()->send(get("/readeid")));
    }
    for (auto& reader : readers) EXPECT_EQ(reader->read().value_or(Response{}).body, sampleDocument());
    EXPECT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());

    const auto initializations = callLines(card, "C_Initialize");
    ASSERT_EQ(initializations.size(), together + 1u);
    EXPECT_EQ(std::count_if(initializations.begin(), initializations.end(),
                            [](const std::string& line) { return line.ends_with(" rv=0x0"); }),
              1);
    EXPECT_EQ(std::count_if(initializations.begin(), initializations.end(),
                            [](const std::string& line) { return line.ends_with(" rv=0x191"); }),
              together);
    const auto opened = callLines(card, "C_OpenSession");
    const auto closed = callLines(card, "C_CloseSession");
    EXPECT_EQ(opened.size(), together + 1u);
    EXPECT_EQ(closed.size(), opened.size());
    EXPECT_TRUE(callLines(card, "C_Finalize").empty());
}

TEST(ReaderChild, ServiceNeverMapsTheModule) {
    if (underWine()) GTEST_SKIP() << "/proc maps of Wine processes";
    CardFolder card;
    Service service(onCard(card));
    ASSERT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
    const std::string module = fs::path(virtualCardModule()).filename().string();
    EXPECT_EQ(readFile("/proc/" + std::to_string(service.pid()) + "/maps").find(module), std::string::npos);
    const auto children = readerChildren(service.pid());
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(readFile("/proc/" + std::to_string(children[0]) + "/maps").find(module), std::string::npos)
        << "the child did not map the module: the check above would prove nothing";
}

// The child holds no descriptor of the service but its channel: a client's connection ends when the
// service closes it, not when the child ends, and no listener lives on in the child.
TEST(ReaderChild, ChildHoldsNoConnectionOrListenerOfTheService) {
    CardFolder card;
    Service service(onCard(card));
    Connection closing;
    ASSERT_TRUE(closing.send("GET /readeid HTTP/1.1\r\nHost: localhost:4001\r\nConnection: close\r\n\r\n"));
    const auto response = closing.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, sampleDocument());
    EXPECT_TRUE(closing.closedByServer()) << "the connection stays open while the child lives";
    if (underWine()) return;  // the descriptors below are Linux's
    const auto children = readerChildren(service.pid());
    ASSERT_EQ(children.size(), 1u);
    const std::string process = "/proc/" + std::to_string(children[0]);
    EXPECT_EQ(readFile(process + "/comm"), "quillane-reader\n") << "as ps and top name it";
    EXPECT_TRUE(readFile(process + "/cmdline").starts_with("quillane-reader")) << "as ps -f names it";
    long sockets = 0;
    std::error_code ec;
    const std::string fds = process + "/fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        sockets += fs::read_symlink(it->path(), ec).string().starts_with("socket:");
    }
    EXPECT_EQ(sockets, 1) << "the child holds sockets besides its channel";
}

// ---- Bounds

TEST(ReaderChild, ThousandHangingReadsCostNoThreadsAndAreAllAnswered) {
    if (underWine()) GTEST_SKIP() << "threads and memory of the service process";
    constexpr int readCount = 1000;
    ASSERT_GE(raiseDescriptorLimit(4096), readCount + 64);
    CardFolder card;
    card.describe("sample\nhang C_FindObjects data 60000ms\n");
    Service service(onCard(card, "3000,60000"));
    const pid_t pid = service.pid();
    const long idleThreads = threadCount(pid);
    const long idleResident = residentKilobytes(pid);

    std::vector<std::unique_ptr<Connection>> readers;
    for (int i = 0; i < readCount; ++i) {
        readers.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(readers.back()->send(get("/readeid"))) << i;
    }
    // While they hang: no thread per read, one child.
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_LE(threadCount(pid), cores + 2);
    EXPECT_LE(threadCount(pid), idleThreads);
    EXPECT_LE(readerChildren(pid).size(), 1u);
    if (!underSanitizer()) {
        EXPECT_LT(residentKilobytes(pid) - idleResident, 8192);
    }

    long late = 0, refused = 0, other = 0;
    for (auto& reader : readers) {
        const auto response = reader->read(false, 60s);
        const std::string body = response ? response->body : "";
        late += body == tookTooLong;
        refused += body == tooMany;
        other += body != tookTooLong && body != tooMany;
    }
    std::printf("1000 hanging reads: %ld past their deadline, %ld refused at once\n", late, refused);
    EXPECT_EQ(other, 0);
    EXPECT_GE(late, 16 + 256);  // those in the child and those waiting their turn
    EXPECT_EQ(late + refused, readCount);
    EXPECT_EQ(settle([&] { return zombieChildren(pid); }, [](long n) { return n == 0; }, 10s), 0);
    card.describe("sample\n");
    EXPECT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
}

// Reads beyond the sixteen in the child wait their turn; one whose client has left by then never
// reaches the module (a real card spends seconds on it), and its log holds no document.
TEST(ReaderChild, AWaitingReadWhoseClientLeftNeverReachesTheModule) {
    CardFolder card;
    const std::string held = card.file("held");  // the first reads hang while it exists
    std::ofstream(held) << "";
    card.describe("sample\nhang C_OpenSession 60000ms while=" + held + "\n");
    Service service(onCard(card));
    const auto logged = [&](std::string_view message) {
        const auto lines = service.logLines();
        return static_cast<long>(std::count_if(lines.begin(), lines.end(),
                                               [message](const std::string& line) { return logField(line, "msg") == message; }));
    };
    const auto readsAsked = [&](long count) {
        return settle([&] { return logged("Reading data..."); }, [count](long n) { return n >= count; }, 30s) == count;
    };
    constexpr long inChild = 16, leaving = 10;
    std::vector<std::unique_ptr<Connection>> staying;
    for (long i = 0; i < inChild; ++i) {
        staying.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(staying.back()->send(get("/readeid")));
    }
    // A call's log line is written once it returns: the reads are in the child once they initialised.
    const auto calls = [&](std::string_view call) { return static_cast<long>(callLines(card, call).size()); };
    ASSERT_EQ(settle([&] { return calls("C_Initialize"); }, [](long n) { return n >= inChild; }, 30s), inChild)
        << "the first reads fill the child";
    for (long i = 0; i < leaving; ++i) {
        Connection leaver;
        ASSERT_TRUE(leaver.send(get("/readeid")));
    }  // each closes here, its read waiting
    Connection last;
    ASSERT_TRUE(last.send(get("/readeid")));
    ASSERT_TRUE(readsAsked(inChild + leaving + 1)) << "every read waits for its turn";
    fs::remove(held);

    const auto readsTheCard = [](Connection& reader) {
        return reader.read(false, 60s).value_or(Response{}).body == sampleDocument();
    };
    EXPECT_TRUE(readsTheCard(last));
    for (auto& reader : staying) EXPECT_TRUE(readsTheCard(*reader));
    EXPECT_EQ(calls("C_OpenSession"), inChild + 1) << "reads of clients that left reached the module";
    EXPECT_EQ(settle([&] { return logged("JSON data found"); }, [](long n) { return n >= inChild + 1; }, 10s), inChild + 1);
    EXPECT_EQ(logged("Read dropped: its client left before its turn"), leaving);
}

// ---- The child never outlives the service

TEST(ReaderChild, ChildEndsWhenTheServiceIsKilled) {
    CardFolder card;
    card.describe("sample\nhang C_FindObjects data 60000ms\n");  // the child is inside the module
    Service service(onCard(card));
    Connection reading;
    ASSERT_TRUE(reading.send(get("/readeid")));
    const auto inTheModule = [&] { return static_cast<long>(callLines(card, "C_FindObjectsInit").size()); };
    ASSERT_EQ(settle(
                  inTheModule, [](long n) { return n > 0; }, 30s),
              1);
    const std::vector<pid_t> children = readerChildren(service.pid());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);  // the service alone, not its process group
    ASSERT_TRUE(service.waitForExit(10s));
    const auto alive = [&] { return processState(children[0]) != 0 && processState(children[0]) != 'Z' ? 1L : 0L; };
    // Under Wine the job ends the child once wineserver has seen the service go, later on a busy machine.
    EXPECT_EQ(settle(
                  alive, [](long n) { return n == 0; }, 60s),
              0)
        << "the child outlived the service";
}

}  // namespace
}  // namespace quillane::test
