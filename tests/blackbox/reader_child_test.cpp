// The reader child: a module that crashes, exits, aborts or hangs fails the reads it touches, and
// nothing more; the module's contract is kept; the service itself never maps the module and keeps
// no thread per read; its child never outlives it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "harness.h"
#include "process_status.h"

namespace quillane::test {
namespace {

namespace fs = std::filesystem;

const std::string liveness = "{\"success\":true}\n";

std::string failureDocument(std::string_view message) {
    return "{\"eidreader_version\":\"1.0.9\",\"success\":false,\"message\":\"" + std::string(message) + "\"}";
}

const std::string childEnded =
    failureDocument("Card reading process ended unexpectedly: pkcs11: 0x30: CKR_DEVICE_ERROR");
const std::string tookTooLong = failureDocument("Card read took too long: pkcs11: 0x50: CKR_FUNCTION_CANCELED");
const std::string tooMany = failureDocument("Too many card reads at once: pkcs11: 0xB1: CKR_SESSION_COUNT");

// A folder of its own for the card description, markers and call log; the description is written
// afresh by each case, and the child reads it at its next C_Initialize.
class CardFolder {
public:
    CardFolder() : path_(fs::temp_directory_path() / ("quillane-reader-" + std::to_string(getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
        describe("sample\n");
    }
    ~CardFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    void describe(const std::string& text) const { std::ofstream(description()) << text; }
    std::string description() const { return (path_ / "card.txt").string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

ServiceOptions onCard(const CardFolder& card, const std::string& readLimits = "60000,60000") {
    ServiceOptions options;
    options.environment["PYKCS11LIB"] = virtualCardModule();
    options.environment["QUILLANE_VIRTUAL_CARD"] = card.description();
    options.environment["QUILLANE_VIRTUAL_CARD_LOG"] = card.file("calls.log");
    options.environment["QUILLANE_TEST_READ_LIMITS"] = readLimits;
    return options;
}

const std::string& sampleDocument() {
    static const std::string sample = readFile(fixture("sample-card-document.json"));
    return sample;
}

// The reader children of the service: started with the child's argument, in the service's process
// group; under Wine, which starts a Windows process in a session of its own, those of the service's
// executable (named by its Windows path).
std::vector<pid_t> readerChildren(pid_t service) {
    std::string executable = serviceCommand().back();
    std::replace(executable.begin(), executable.end(), '/', '\\');
    std::vector<pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (pid == service || processState(pid) == 'Z') continue;
        std::string command = readFile("/proc/" + name + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("--reader-child") == std::string::npos) continue;
        if (underWine() ? command.find(executable) != std::string::npos : getpgid(pid) == service) children.push_back(pid);
    }
    return children;
}

// Zombie children of the service: ended, and never reaped.
long zombieChildren(pid_t service) {
    long zombies = 0;
    for (const pid_t child : childrenOf(service)) zombies += processState(child) == 'Z';
    return zombies;
}

// How each ended child was reported ("signal 11", "exit status 3").
std::vector<std::string> endings(const Service& service) {
    std::vector<std::string> found;
    for (const auto& line : service.logLines()) {
        if (logField(line, "msg") == "Card reading process ended") found.push_back(logField(line, "status").value_or(""));
    }
    return found;
}

// ---- Faults of the module, call by call

struct FaultCase {
    std::string fault;      // the description line, before "once=<marker>"
    std::string linuxEnd;   // how the child ended on Linux, without a sanitizer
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

TEST(ReaderChild, ModuleThatEndsItsProcessFailsThatReadOnly) {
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
                EXPECT_NE(std::find(ended.begin(), ended.end(), c.linuxEnd), ended.end()) << c.fault << ": " << testing::PrintToString(ended);
            }
            EXPECT_LT(residentKilobytes(service.pid()) - residentBefore, 1024) << "the service's memory grew";
        }
    }
    EXPECT_FALSE(service.waitForExit(0ms));
}

// A child that dies in its very first call, before it ever answered.
TEST(ReaderChild, FirstReadOfAServiceFailsAloneWhenItsChildDies) {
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
    EXPECT_EQ(settle([&] { return static_cast<long>(readerChildren(service.pid()).size()); },
                     [](long n) { return n == 0; }, 10s),
              0)
        << "the hanging child still runs";
    if (!underWine()) {
        EXPECT_EQ(settle([&] { return zombieChildren(service.pid()); }, [](long n) { return n == 0; }, 10s), 0);
    }
    card.describe("sample\n");
    EXPECT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
}

// ---- The module's contract, as when it ran in the service

std::vector<std::string> callLines(const CardFolder& card, std::string_view call) {
    std::vector<std::string> lines;
    std::ifstream log(card.file("calls.log"));
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with(std::string(call) + " ")) lines.push_back(line);
    }
    return lines;
}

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

// ---- Bounds

long raiseDescriptorLimit(long wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
    setrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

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

// ---- The child never outlives the service

TEST(ReaderChild, ChildEndsWhenTheServiceIsKilled) {
    CardFolder card;
    card.describe("sample\nhang C_FindObjects data 60000ms\n");  // the child is inside the module
    Service service(onCard(card));
    Connection reading;
    ASSERT_TRUE(reading.send(get("/readeid")));
    const auto inTheModule = [&] { return static_cast<long>(callLines(card, "C_FindObjectsInit").size()); };
    ASSERT_EQ(settle(inTheModule, [](long n) { return n > 0; }, 30s), 1);
    const std::vector<pid_t> children = readerChildren(service.pid());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);  // the service alone, not its process group
    ASSERT_TRUE(service.waitForExit(10s));
    const auto alive = [&] { return processState(children[0]) != 0 && processState(children[0]) != 'Z' ? 1L : 0L; };
    EXPECT_EQ(settle(alive, [](long n) { return n == 0; }, 20s), 0) << "the child outlived the service";
}

}  // namespace
}  // namespace quillane::test
