// The administrator's origin list, against the running service: which requests are served, which
// get 403 before anything runs, the Access-Control and Vary fields, and whether the card was read
// (the virtual card's call log). The list is a file named by QUILLANE_TEST_ALLOWED_ORIGINS on Linux,
// and the real policy value in the registry (set with "wine reg add") under Wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "harness.h"

namespace quillane::test {
namespace {

namespace fs = std::filesystem;

// The lists the table runs under. Entries as an administrator may write them: upper case and a
// trailing slash name the same origin; a pattern and a bare name are malformed and ignored.
enum class List { none, portal, onlyMalformed };

std::vector<std::string> entriesOf(List list) {
    switch (list) {
        case List::none: return {};
        case List::portal:
            return {"https://portal.example.be", "HTTP://LocalHost:8080/", "https://*.example.be", "intranet.example.be"};
        case List::onlyMalformed: return {"https://*.example.be"};
    }
    return {};
}

const char* nameOf(List list) {
    switch (list) {
        case List::none: return "no list";
        case List::portal: return "portal list";
        case List::onlyMalformed: return "only malformed entries";
    }
    return "";
}

struct Case {
    List list;
    std::optional<std::string> origin;
    std::string host;
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> allowOrigin;  // Access-Control-Allow-Origin; nothing: absent
    bool varyOrigin;
    bool cardRead;
    std::optional<std::string> fetchSite = std::nullopt;  // Sec-Fetch-Site
};

constexpr const char* portal = "https://portal.example.be";
constexpr const char* local = "localhost:4001";
constexpr const char* rebound = "rebound.example:4001";  // a DNS name rebound to 127.0.0.1

const std::vector<Case> cases = {
    // No list: every origin and Host, as ever.
    {List::none, "https://elsewhere.example", local, "GET", "/readeid", 200, "*", false, true},
    {List::none, "null", local, "OPTIONS", "/readeid", 200, "*", false, true},
    {List::none, std::nullopt, rebound, "GET", "/status", 200, "*", false, false},
    {List::none, "https://elsewhere.example", local, "GET", "//readeid", 301, std::nullopt, false, false},
    {List::none, std::nullopt, local, "GET", "/readeid", 200, "*", false, true, "cross-site"},
    // A listed origin: served, its own origin back, whatever the Host.
    {List::portal, portal, local, "GET", "/readeid", 200, portal, true, true},
    {List::portal, portal, local, "OPTIONS", "/readeid", 200, portal, true, true},
    {List::portal, portal, local, "HEAD", "/readeid", 200, portal, true, true},
    {List::portal, portal, rebound, "POST", "/status", 200, portal, true, false},
    {List::portal, "http://localhost:8080", local, "GET", "/readeid", 200, "http://localhost:8080", true, true},
    {List::portal, portal, local, "GET", "//readeid", 301, std::nullopt, false, false},
    {List::portal, portal, local, "OPTIONS", "*", 200, std::nullopt, false, false},
    // Any other origin: 403 on every route and method, before the server's own answers too.
    {List::portal, "https://elsewhere.example", local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "https://elsewhere.example", local, "OPTIONS", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "https://elsewhere.example", local, "HEAD", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "https://elsewhere.example", local, "GET", "/status", 403, std::nullopt, false, false},
    {List::portal, "https://elsewhere.example", local, "DELETE", "/", 403, std::nullopt, false, false},
    {List::portal, "https://elsewhere.example", local, "GET", "//readeid", 403, std::nullopt, false, false},
    {List::portal, "https://elsewhere.example", local, "OPTIONS", "*", 403, std::nullopt, false, false},
    {List::portal, "null", local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "", local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "http://portal.example.be", local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "https://portal.example.be.elsewhere.example", local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "https://portal.example.be:8443", local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "https://*.example.be", local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, "https://a.example.be", local, "GET", "/readeid", 403, std::nullopt, false, false},
    // No Origin (a local program): served on the service's loopback names only.
    {List::portal, std::nullopt, local, "GET", "/readeid", 200, std::nullopt, true, true},
    {List::portal, std::nullopt, "LOCALHOST:4001", "GET", "/status", 200, std::nullopt, true, false},
    {List::portal, std::nullopt, "127.0.0.1:4001", "GET", "/readeid", 200, std::nullopt, true, true},
    {List::portal, std::nullopt, "[::1]:4001", "GET", "/status", 200, std::nullopt, true, false},
    {List::portal, std::nullopt, rebound, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, std::nullopt, "localhost", "GET", "/readeid", 403, std::nullopt, false, false},
    {List::portal, std::nullopt, "127.0.0.1:80", "GET", "/status", 403, std::nullopt, false, false},
    {List::portal, std::nullopt, "", "GET", "/status", 403, std::nullopt, false, false},
    // Without Origin but sent by a page (an image, a no-cors fetch): refused; typed by the user: served.
    {List::portal, std::nullopt, local, "GET", "/readeid", 403, std::nullopt, false, false, "cross-site"},
    {List::portal, std::nullopt, local, "GET", "/readeid", 403, std::nullopt, false, false, "same-site"},
    {List::portal, std::nullopt, local, "GET", "/readeid", 200, std::nullopt, true, true, "none"},
    // A list whose every entry is malformed still is a list: no origin is allowed.
    {List::onlyMalformed, portal, local, "GET", "/readeid", 403, std::nullopt, false, false},
    {List::onlyMalformed, std::nullopt, local, "GET", "/readeid", 200, std::nullopt, true, true},
};

// Runs a shell command, bounded in time; true when it succeeded.
bool run(const std::string& command) { return std::system(("timeout 120 " + command + " >/dev/null 2>&1").c_str()) == 0; }

// The value of the first attribute `name="..."` in text; empty when there is none.
std::string attribute(const std::string& text, const std::string& name) {
    const std::size_t start = text.find(" " + name + "=\"");
    if (start == std::string::npos) return {};
    const std::size_t valueStart = start + name.size() + 3;
    return text.substr(valueStart, text.find('"', valueStart) - valueStart);
}

// Sets the registry policy of the Wine prefix to the list, or removes it, at the key and value that
// the Group Policy template writes: so the service is shown to read what the template sets.
bool setRegistryPolicy(const std::vector<std::string>& entries) {
    const std::string admx = readFile(fixture("../../packaging/windows/quillane.admx"));
    const std::string key = "'HKLM\\" + attribute(admx, "key") + "'";
    const std::string value = attribute(admx, "valueName");
    if (key == "'HKLM\\'" || value.empty()) return false;
    const std::string wine = serviceCommand().front();
    run(wine + " reg delete " + key + " /f");
    if (entries.empty()) return true;
    std::string strings;
    for (const std::string& entry : entries) strings += (strings.empty() ? "" : "\\0") + entry;
    return run(wine + " reg add " + key + " /v " + value + " /t REG_MULTI_SZ /d '" + strings + "' /f");
}

// The service under one list, on the virtual card with its call log.
class ListedService {
public:
    explicit ListedService(List list) : folder_(fs::temp_directory_path() / ("quillane-origins-" + std::to_string(getpid()))) {
        fs::create_directories(folder_);
        callLog_ = (folder_ / "calls.log").string();
        ServiceOptions options;
        options.environment["PYKCS11LIB"] = virtualCardModule();
        options.environment["QUILLANE_VIRTUAL_CARD"] = std::nullopt;
        options.environment["QUILLANE_VIRTUAL_CARD_LOG"] = callLog_;
        options.environment["QUILLANE_TEST_ALLOWED_ORIGINS"] = std::nullopt;
        const std::vector<std::string> entries = entriesOf(list);
        if (underWine()) {
            policySet_ = setRegistryPolicy(entries);
        } else if (list != List::none) {
            const std::string path = (folder_ / "allowed-origins").string();
            std::ofstream file(path);
            file << "# origins allowed to read the card\n\n";
            for (const std::string& entry : entries) file << "  " << entry << "   # a comment\r\n";
            options.environment["QUILLANE_TEST_ALLOWED_ORIGINS"] = path;
        }
        service_ = std::make_unique<Service>(options);
    }
    ~ListedService() {
        service_.reset();
        if (underWine()) setRegistryPolicy({});
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    bool policySet() const { return policySet_; }
    Service& service() { return *service_; }
    // Card sessions opened so far: one per read.
    std::size_t sessionsOpened() const {
        std::ifstream log(callLog_);
        std::size_t count = 0;
        for (std::string line; std::getline(log, line);) count += line.starts_with("C_OpenSession ");
        return count;
    }

private:
    fs::path folder_;
    std::string callLog_;
    bool policySet_ = true;
    std::unique_ptr<Service> service_;
};

std::string requestOf(const Case& c) {
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (c.origin) request += "Origin: " + *c.origin + "\r\n";
    if (c.fetchSite) request += "Sec-Fetch-Site: " + *c.fetchSite + "\r\n";
    return request + "\r\n";
}

constexpr std::string_view refusalStart =
    "{\"eidreader_version\":\"1.0.9\",\"success\":false,\"message\":\"This site is not allowed";

void expectRefusal(const Response& response, bool head) {
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Date", "Content-Length"})) << response.raw;
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    if (head) {
        EXPECT_EQ(response.body, "");
        return;
    }
    EXPECT_TRUE(response.body.starts_with(refusalStart)) << response.body;
    EXPECT_TRUE(response.body.ends_with("\"}")) << response.body;
    EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
}

TEST(OriginPolicy, EachRequestIsServedOrRefusedAsItsListSays) {
    std::unique_ptr<ListedService> running;
    std::optional<List> runningList;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.list)) + ": " + c.method + " " + c.target + " Origin " + c.origin.value_or("(none)") +
                     " Host " + c.host + " Sec-Fetch-Site " + c.fetchSite.value_or("(none)"));
        if (runningList != c.list) {
            running.reset();
            running = std::make_unique<ListedService>(c.list);
            ASSERT_TRUE(running->policySet());
            runningList = c.list;
        }
        const std::size_t sessionsBefore = running->sessionsOpened();
        Connection connection;
        ASSERT_TRUE(connection.send(requestOf(c)));
        const auto response = connection.read(c.method == "HEAD");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status) << response->raw;
        EXPECT_EQ(response->header("Access-Control-Allow-Origin"), c.allowOrigin);
        EXPECT_EQ(response->header("Vary"), c.varyOrigin ? std::optional<std::string>("Origin") : std::nullopt);
        if (c.status == 200 && c.target != "*") {
            EXPECT_EQ(response->header("Access-Control-Allow-Methods"), "GET, OPTIONS");
            EXPECT_EQ(response->header("Access-Control-Allow-Headers"), "Content-Type");
        }
        if (c.status == 403) expectRefusal(*response, c.method == "HEAD");
        EXPECT_EQ(running->sessionsOpened() > sessionsBefore, c.cardRead);
        // A refusal keeps the connection, like any other answer.
        ASSERT_TRUE(connection.send(requestOf(c)));
        const auto again = connection.read(c.method == "HEAD");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, c.status);
    }
}

TEST(OriginPolicy, StartLogNamesTheAllowedOriginsAndEachMalformedEntry) {
    ListedService running(List::portal);
    ASSERT_TRUE(running.policySet());
    const auto lines = running.service().waitForLogLines(5);
    std::vector<std::string> malformed;
    std::optional<std::string> allowed;
    for (const std::string& line : lines) {
        if (logField(line, "msg") == "Ignoring a malformed allowed origin")
            malformed.push_back(logField(line, "entry").value_or(""));
        if (logField(line, "msg") == "Allowed origins") allowed = logField(line, "origins");
    }
    EXPECT_EQ(malformed, (std::vector<std::string>{"https://*.example.be", "intranet.example.be"}));
    EXPECT_EQ(allowed, "https://portal.example.be http://localhost:8080");
}

TEST(OriginPolicy, NoListLogsNothingNew) {
    ListedService running(List::none);
    ASSERT_TRUE(running.policySet());
    const auto response = exchange(get("/status"));
    ASSERT_TRUE(response);
    for (const std::string& line : running.service().waitForLogLines(3)) {
        EXPECT_EQ(line.find("origin"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quillane::test
