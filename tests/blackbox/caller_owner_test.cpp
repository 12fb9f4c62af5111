// Who may use the card: the same requests made by a program of the service's own user and by one of
// another user (a child of this test that became uid 65534, as `setpriv --reuid=65534` would make
// it), over IPv4 and IPv6. A route that touches the card answers the other user 403 before anything
// runs, which the virtual card's call log shows; /status stays open to all.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace quillane::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t otherUser = 65534;
constexpr std::string_view refusal =
    R"({"eidreader_version":"1.0.9","success":false,"message":"This service belongs to another user of this computer"})";

enum class Caller { serviceUser, otherUser };

// One answer as a caller saw it.
struct Seen {
    int status = 0;
    std::string body;
    bool allowsOrigin = false;  // carries Access-Control-Allow-Origin: a page can read it
};

// Sends request on one new connection to host and reads count answers.
std::vector<Seen> converse(const std::string& host, const std::string& request, std::size_t count, bool head) {
    std::vector<Seen> seen;
    Connection connection(host);
    if (!connection.connected() || !connection.send(request)) return seen;
    for (std::size_t i = 0; i < count; ++i) {
        const auto response = connection.read(head);
        if (!response) break;
        seen.push_back({response->status, response->body, response->hasHeader("Access-Control-Allow-Origin")});
    }
    return seen;
}

// As converse, in a child process that gave up this test's user for otherUser first. The answers
// come back through a pipe as lines: status, whether the origin was allowed, the body's length, the body.
std::vector<Seen> converseAsOtherUser(const std::string& host, const std::string& request, std::size_t count, bool head) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(otherUser, otherUser, otherUser) != 0 ||
            setresuid(otherUser, otherUser, otherUser) != 0) {
            _exit(2);
        }
        std::ostringstream out;
        for (const Seen& answer : converse(host, request, count, head)) {
            out << answer.status << ' ' << answer.allowsOrigin << ' ' << answer.body.size() << '\n' << answer.body;
        }
        const std::string text = out.str();
        _exit(write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(pipeEnds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<Seen> seen;
    std::istringstream in(text);
    Seen answer;
    std::size_t length = 0;
    while (in >> answer.status >> answer.allowsOrigin >> length && in.get() == '\n') {
        answer.body.resize(length);
        in.read(answer.body.data(), static_cast<std::streamsize>(length));
        seen.push_back(answer);
    }
    return seen;
}

std::vector<Seen> converseAs(Caller caller, const std::string& host, const std::string& request, std::size_t count, bool head) {
    return caller == Caller::serviceUser ? converse(host, request, count, head) : converseAsOtherUser(host, request, count, head);
}

std::string requestFor(std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: localhost:4001\r\nOrigin: https://portal.example.be\r\n\r\n";
}

// The service on the sample card, with the virtual card's call log.
class CallerOwnerTest : public testing::Test {
protected:
    void SetUp() override {
        if (underWine()) GTEST_SKIP() << "Linux users; under Wine see tests/windows";
        if (geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
        fs::create_directories(folder_);
        ServiceOptions options = onVirtualCard();
        options.environment["QUILLANE_VIRTUAL_CARD_LOG"] = callLog();
        service_.emplace(options);
    }
    void TearDown() override {
        service_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string callLog() const { return (folder_ / "calls.log").string(); }
    // Calls the card received so far, of any kind.
    std::size_t cardCalls() const {
        std::ifstream log(callLog());
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);) ++count;
        return count;
    }
    bool hasIpv6() const { return Connection("::1").connected(); }
    Service& service() { return *service_; }

private:
    fs::path folder_ = fs::temp_directory_path() / ("quillane-caller-" + std::to_string(getpid()));
    std::optional<Service> service_;
};

TEST_F(CallerOwnerTest, EachRouteServesTheServicesUserAndRefusesAnotherWhereItTouchesTheCard) {
    struct Case {
        const char* method;
        const char* target;
        Caller caller;
        int status;
        bool cardTouched;
    };
    const Case cases[] = {
        {"GET", "/status", Caller::serviceUser, 200, false},
        {"GET", "/status", Caller::otherUser, 200, false},
        {"GET", "/", Caller::otherUser, 200, false},  // the catch-all answers as /status does
        {"GET", "/readeid", Caller::serviceUser, 200, true},
        {"GET", "/readeid", Caller::otherUser, 403, false},
        {"GET", "/readeid/proof?nonce=AAECAwQFBgcICQoLDA0ODw", Caller::serviceUser, 200, true},
        {"GET", "/readeid/proof?nonce=AAECAwQFBgcICQoLDA0ODw", Caller::otherUser, 403, false},
        {"GET", "/readeid/proof?nonce=bad", Caller::otherUser, 403, false},  // refused before the nonce is looked at
        {"GET", "/diagnostics", Caller::otherUser, 403, false},
        {"HEAD", "/events", Caller::serviceUser, 200, false},
        {"HEAD", "/events", Caller::otherUser, 403, false},
        {"GET", "/events", Caller::otherUser, 403, false},
    };
    std::vector<std::string> hosts{"127.0.0.1"};
    if (hasIpv6()) hosts.push_back("::1");
    for (const std::string& host : hosts) {
        for (const Case& c : cases) {
            const bool head = std::string_view(c.method) == "HEAD";
            SCOPED_TRACE(host + " " + c.method + " " + c.target + (c.caller == Caller::otherUser ? " as another user" : ""));
            const std::size_t callsBefore = cardCalls();
            const auto seen = converseAs(c.caller, host, requestFor(c.method, c.target), 1, head);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].status, c.status);
            EXPECT_EQ(cardCalls() > callsBefore, c.cardTouched);
            if (c.status == 403) {
                EXPECT_EQ(seen[0].body, head ? "" : refusal);
                EXPECT_TRUE(seen[0].allowsOrigin) << "the page is told why";
            }
        }
    }
}

// Requests sent together on a refused connection: each card route is refused in turn, and nothing
// reads the card; /status among them is served.
TEST_F(CallerOwnerTest, PipelinedRequestsOfARefusedCallerReadNothing) {
    const std::string requests = requestFor("GET", "/readeid") + requestFor("GET", "/status") +
                                 requestFor("GET", "/readeid/proof?nonce=AAECAwQFBgcICQoLDA0ODw") + requestFor("GET", "/readeid");
    const std::size_t callsBefore = cardCalls();
    const auto seen = converseAsOtherUser("127.0.0.1", requests, 4, false);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].status, 403);
    EXPECT_EQ(seen[1].status, 200);
    EXPECT_EQ(seen[2].status, 403);
    EXPECT_EQ(seen[3].status, 403);
    EXPECT_EQ(seen[3].body, refusal);
    EXPECT_EQ(cardCalls(), callsBefore);
}

// One line per refused connection, naming the caller's user id. A refusal is logged before it is sent.
TEST_F(CallerOwnerTest, TheLogNamesTheRefusedUserOncePerConnection) {
    const std::string twice = requestFor("GET", "/readeid") + requestFor("GET", "/readeid");
    ASSERT_EQ(converseAsOtherUser("127.0.0.1", twice, 2, false).size(), 2u);
    ASSERT_EQ(converseAsOtherUser("127.0.0.1", requestFor("HEAD", "/events"), 1, true).size(), 1u);
    std::vector<std::string> refused;
    for (const std::string& line : service().logLines()) {
        if (logField(line, "msg") == "Caller refused: not this service's user") {
            refused.push_back(logField(line, "caller").value_or(""));
        }
    }
    EXPECT_EQ(refused, (std::vector<std::string>{"user 65534", "user 65534"}));
}

// Under Wine the TCP table names no owner of a Linux program's connection: such a caller is unknown,
// and refused as on a real system; the suite's Windows relay (a Windows program of this session)
// is served. Both through the real lookup of quillane.exe.
TEST(CallerOwnerUnderWine, AnUnnamedCallerIsRefusedAWindowsProgramOfThisSessionServed) {
    if (!wineRelay()) GTEST_SKIP() << "Wine with its Windows relay only";
    const fs::path folder = fs::temp_directory_path() / ("quillane-caller-wine-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string callLog = (folder / "calls.log").string();
    ServiceOptions options = onVirtualCard();
    options.environment["QUILLANE_VIRTUAL_CARD_LOG"] = callLog;
    Service service(options);
    const auto calls = [&] { return readFile(callLog).size(); };
    const std::string request = requestFor("GET", "/readeid");

    Connection linuxProgram("127.0.0.1", 4001, true);
    ASSERT_TRUE(linuxProgram.send(request + requestFor("GET", "/status")));
    const auto refused = linuxProgram.read();
    const auto status = linuxProgram.read();
    ASSERT_TRUE(refused && status);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, refusal);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(calls(), 0u);

    const auto served = exchange(request);  // through the relay
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_GT(calls(), 0u);

    std::vector<std::string> refusedCallers;
    for (const std::string& line : service.logLines()) {
        if (logField(line, "msg") == "Caller refused: not this service's user") {
            refusedCallers.push_back(logField(line, "caller").value_or(""));
        }
    }
    EXPECT_EQ(refusedCallers, (std::vector<std::string>{"owner not found"}));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quillane::test
