// The read endpoint over raw sockets, with the virtual card as the middleware's module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace quillane::test {
namespace {

namespace fs = std::filesystem;

// The length of the service's log once every read so far has its "JSON data found" line. Wherever
// the log goes through the logger's own thread (a standard error the platform does not call a
// file), the last line of a read may come just after its answer; the wait is bounded.
std::size_t settledLogMark(const Service& service) {
    // The tally goes by the msg field alone, so reads that end in a failure document count as
    // well, since they also log "JSON data found".
    const auto count = [](const std::vector<std::string>& lines, std::string_view message) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return logField(line, "msg") == message; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto lines = service.logLines();
        // Equal tallies mean that no read stands between its two lines; zero and zero are equal
        // too, so a service without reads returns at once. Past the deadline the current length is
        // returned all the same, and it is left to the caller's assertions to show the mismatch.
        if (count(lines, "Reading data...") == count(lines, "JSON data found") || std::chrono::steady_clock::now() > deadline) {
            return lines.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The message goes in as it stands, without JSON escaping, because the result is compared byte for
// byte with the body. A caller whose text holds a backslash or a quote must pass it already
// escaped, as the relative path test does with its doubled backslash.
std::string failureDocument(std::string_view message) {
    return "{\"eidreader_version\":\"1.0.9\",\"success\":false,\"message\":\"" + std::string(message) + "\"}";
}

// Success and failure documents share this set: a failed read still answers 200, and only the
// body's success member tells them apart. The checks are EXPECT, so a wrong header does not keep
// the caller from comparing the body.
void expectHeaderSet(const Response& response) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "Content-Type");
}

class SampleCard : public testing::Test {
protected:
    // One service serves the whole suite, so its log grows from test to test. Tests that look at
    // the log therefore index from a mark taken just before their request, not from the first
    // line.
    static void SetUpTestSuite() { service = new Service(onVirtualCard()); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    static inline Service* service = nullptr;
    const std::string expected = readFile(fixture("sample-card-document.json"));
};

TEST_F(SampleCard, DocumentIsExactAndChunkedToHttp11) {
    // With an empty fixture, an empty body would pass the comparison at the end.
    ASSERT_FALSE(expected.empty());
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    expectHeaderSet(*response);
    EXPECT_EQ(response->header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(response->hasHeader("Content-Length"));
    EXPECT_EQ(response->body, expected);
}

TEST_F(SampleCard, DocumentEndsWithTheConnectionForHttp10) {
    Connection connection;
    // HTTP/1.0 knows no chunked coding, so a body without a length can end only with the
    // connection, even though this client asks for keep-alive.
    ASSERT_TRUE(connection.send("GET /readeid HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.0 200 OK");
    EXPECT_FALSE(response->hasHeader("Content-Length"));
    EXPECT_FALSE(response->hasHeader("Transfer-Encoding"));
    EXPECT_EQ(response->body, expected);
}

TEST_F(SampleCard, HeadReadsTheCardAndSendsHeadersOnly) {
    Connection connection;
    const std::size_t mark = settledLogMark(*service);
    // Both requests leave in one send on one connection. A body wrongly sent after the HEAD answer
    // would stand where the status answer is expected and spoil the second read.
    ASSERT_TRUE(connection.send(get("/readeid", "HEAD") + get("/status")));
    const auto head = connection.read(true);
    ASSERT_TRUE(head);
    expectHeaderSet(*head);
    const auto next = connection.read();  // no body came between the two answers
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "{\"success\":true}\n");
    // The wait asks for a third line, but only the two lines of the card read are required and
    // compared.
    const auto lines = service->waitForLogLines(mark + 3);
    ASSERT_GE(lines.size(), mark + 2);
    EXPECT_EQ(logField(lines[mark], "msg"), "Reading data...");
    EXPECT_EQ(logField(lines[mark + 1], "msg"), "JSON data found");
}

// The method, a request body, a query string and percent-encoding make no difference to the
// answer: %65 is the letter e, so /read%65id decodes to /readeid.
TEST_F(SampleCard, EveryFormOfTheRequestReadsTheCard) {
    for (const std::string& request : {
             get("/readeid", "OPTIONS"),
             std::string("POST /readeid HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"),
             get("/readeid?y=1"),
             get("/read%65id"),
             get("/readeid", "DELETE"),
         }) {
        // The mark is taken afresh for each request. If the previous read's last line came in
        // after it, lines[mark] would be that line and the exact count below would be off by one.
        const std::size_t mark = settledLogMark(*service);
        const auto response = exchange(request);
        ASSERT_TRUE(response) << request;
        expectHeaderSet(*response);
        EXPECT_EQ(response->body, expected) << request;
        const auto lines = service->waitForLogLines(mark + 2);
        ASSERT_EQ(lines.size(), mark + 2) << request;
        EXPECT_EQ(logField(lines[mark], "msg"), "Reading data...");
    }
}

TEST_F(SampleCard, LogCarriesTheWholeDocument) {
    const std::size_t mark = settledLogMark(*service);
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    const auto lines = service->waitForLogLines(mark + 2);
    ASSERT_EQ(lines.size(), mark + 2);
    EXPECT_EQ(logField(lines[mark], "msg"), "Reading data...");
    EXPECT_EQ(logField(lines[mark], "level"), "info");
    EXPECT_EQ(logField(lines[mark + 1], "msg"), "JSON data found");
    // The logged document is compared with the body this client received, not with the fixture,
    // which ties the log to the answer actually sent.
    EXPECT_EQ(logField(lines[mark + 1], "jsonData"), response->body);
}

// All sixteen requests are sent before the first answer is read, so the reads can overlap; the
// vector keeps every connection open until its turn to be read.
TEST_F(SampleCard, ReadsSideBySideOnManyConnections) {
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < 16; ++i) {
        connections.push_back(std::make_unique<Connection>());
        ASSERT_TRUE(connections.back()->send(get("/readeid")));
    }
    for (auto& connection : connections) {
        const auto response = connection->read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, expected);
    }
}

TEST(ReadFailure, FailureDocumentHasItsLengthAndThreeMembers) {
    struct Case {
        const char* description;
        std::string message;
    };
    for (const auto& [description, message] : std::initializer_list<Case>{
             {"no-slots.txt", "Could not find any reader with a card inserted"},
             {"slot-list-fails.txt", "Error getting slot list: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
             {"data-search-fails.txt", "Error finding data objects: pkcs11: 0x80000001: "},
         }) {
        // The card description reaches the service through its options, so each case starts a
        // service of its own, which is gone before the next case begins.
        Service service(onVirtualCard(fixture(std::string("virtual-card/") + description)));
        const auto response = exchange(get("/readeid"));
        ASSERT_TRUE(response) << description;
        expectHeaderSet(*response);
        const std::string document = failureDocument(message);
        // A failure document is sent with its length, where the sample card's document goes out
        // chunked.
        EXPECT_EQ(response->header("Content-Length"), std::to_string(document.size()));
        EXPECT_EQ(response->body, document) << description;
    }
}

// The not-found check: a module that the loader finds along its search order but that fails to
// initialise, while nothing of that name stands in the working directory.
class MissingModule : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process reuse the same two names, so TearDown has to empty them for the next.
        libraryFolder = fs::temp_directory_path() / ("quillane-lib-" + std::to_string(::getpid()));
        workingFolder = fs::temp_directory_path() / ("quillane-work-" + std::to_string(::getpid()));
        fs::create_directories(libraryFolder);
        fs::create_directories(workingFolder);
        fs::copy_file(virtualCardModule(), libraryFolder / defaultName, fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        fs::remove_all(libraryFolder);
        fs::remove_all(workingFolder);
    }
    // With nullopt for the path, the service is expected to fall back to defaultName. The library
    // folder is put on the loader's search path only, which lets the module load while the working
    // directory stays without it.
    ServiceOptions options(std::optional<std::string> modulePath) {
        ServiceOptions options;
        options.environment["PYKCS11LIB"] = std::move(modulePath);
        options.environment["QUILLANE_VIRTUAL_CARD"] = fixture("virtual-card/initialize-fails.txt");
        options.environment[underWine() ? "WINEPATH" : "LD_LIBRARY_PATH"] = libraryFolder.string();
        options.workingDirectory = workingFolder.string();
        return options;
    }

    const std::string defaultName = underWine() ? "beidpkcs11.dll" : "libbeidpkcs11.so.0";
    const std::string initFailure = "Middleware not properly installed or initialized: pkcs11: 0x5: CKR_GENERAL_ERROR";
    fs::path libraryFolder, workingFolder;
};

TEST_F(MissingModule, DefaultModuleMissingFromTheWorkingDirectoryIsExplained) {
    Service service(options(std::nullopt));
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    // The module loads from the library folder and fails to initialise; only then does the missing
    // file in the working directory replace initFailure with this message.
    EXPECT_EQ(response->body, failureDocument("PKCS11 library not found at " + defaultName));
    // Two lines precede the read, at indexes 0 and 1; the read adds its start, the error and its
    // end, which makes five.
    const auto lines = service.waitForLogLines(5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(logField(lines[2], "msg"), "Reading data...");
    EXPECT_EQ(logField(lines[3], "level"), "error");
    EXPECT_EQ(logField(lines[3], "msg"), "PKCS11 library not found");
    EXPECT_EQ(logField(lines[3], "libPath"), defaultName);
    EXPECT_FALSE(logField(lines[3], "err").value_or("").empty());
    EXPECT_EQ(logField(lines[4], "msg"), "JSON data found");
}

TEST_F(MissingModule, DefaultModulePresentInTheWorkingDirectoryKeepsTheMessage) {
    // This copy is the one difference from the test before: the name now exists in the working
    // directory, so the initialisation error stays and no error line is logged, leaving four lines
    // instead of five.
    fs::copy_file(virtualCardModule(), workingFolder / defaultName);
    Service service(options(std::nullopt));
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, failureDocument(initFailure));
    EXPECT_EQ(service.waitForLogLines(4).size(), 4u);
}

TEST_F(MissingModule, AbsolutePathOfAModuleThatFailsToInitialiseKeepsTheMessage) {
    // An absolute path is checked where it points, and the file is there, so the empty working
    // directory does not matter.
    Service service(options((libraryFolder / defaultName).string()));
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, failureDocument(initFailure));
}

// Windows looks for a relative path with a folder (sub\beidpkcs11.dll) along the DLL search path as
// well, while the not-found check looks under the working directory only, where the folder is
// missing: "path not found" counts as not existing. dlopen takes such a path literally.
TEST_F(MissingModule, RelativePathWithAFolderFollowsThePlatformLoader) {
    fs::create_directories(libraryFolder / "sub");
    fs::copy_file(virtualCardModule(), libraryFolder / "sub" / defaultName);
    const std::string path = (underWine() ? "sub\\" : "sub/") + defaultName;
    Service service(options(path));
    const auto response = exchange(get("/readeid"));
    ASSERT_TRUE(response);
    // In the JSON body one backslash is written as two, and each of those takes two in a C++
    // literal, hence four here. The Linux path has a forward slash and needs no escaping.
    const std::string pathInJson = underWine() ? "sub\\\\" + defaultName : path;
    EXPECT_EQ(response->body, failureDocument(underWine() ? "PKCS11 library not found at " + pathInJson
                                                          : "Failed to load middleware library: " + pathInJson));
}

TEST_F(MissingModule, ModuleThatDoesNotLoadIsNeverExplained) {
    // One bare name goes through the loader's search and one absolute path does not; both fail at
    // loading, before initialisation, so the not-found message does not apply though neither file
    // exists.
    for (const std::string& path : {std::string("no-such-module.so"), (workingFolder / "absent.so").string()}) {
        Service service(options(path));
        const auto response = exchange(get("/readeid"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, failureDocument("Failed to load middleware library: " + path));
        const auto lines = service.waitForLogLines(4);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(logField(lines[3], "msg"), "JSON data found");
    }
}

}  // namespace
}  // namespace quillane::test
