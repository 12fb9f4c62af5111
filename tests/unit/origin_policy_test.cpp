// The administrator's origin list: how its entries are read, and the list file's format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/origin_policy.h"
#include "service/allowed_origins.h"

using namespace quillane::service;

namespace quillane {
namespace {

namespace fs = std::filesystem;

// An accepted entry comes back in one normal form: outer blanks and a single trailing slash are
// dropped, scheme and host are lower-cased, and the port loses leading zeros, so 08443 becomes
// 8443. A port equal to its scheme's default vanishes: 443 goes from https but stays on http.
TEST(OriginOfEntry, ExactOriginsAsBrowsersWriteThem) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://portal.example.be", "https://portal.example.be"},
        {"  HTTPS://Portal.Example.BE/\t", "https://portal.example.be"},
        {"https://portal.example.be:443", "https://portal.example.be"},
        {"http://portal.example.be:80", "http://portal.example.be"},
        {"http://portal.example.be:443", "http://portal.example.be:443"},
        {"https://portal.example.be:08443", "https://portal.example.be:8443"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"https://[FE80::1]", "https://[fe80::1]"},
        {"https://xn--caf-dma.example", "https://xn--caf-dma.example"},
        // Not exact origins.
        {"portal.example.be", std::nullopt},
        {"https://*.example.be", std::nullopt},
        {"https://portal.example.be/app", std::nullopt},
        {"https://portal.example.be//", std::nullopt},
        {"https://portal.example.be?x", std::nullopt},
        {"https://user@portal.example.be", std::nullopt},
        {"https://portal.example.be:", std::nullopt},
        {"https://portal.example.be:0", std::nullopt},
        {"https://portal.example.be:65536", std::nullopt},
        {"https://portal.example.be:44a", std::nullopt},
        {"https://", std::nullopt},
        {"https://.example.be", std::nullopt},
        {"https://portal..example.be", std::nullopt},
        {"https://café.example", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://[zz::1]", std::nullopt},
        {"ftp://portal.example.be", std::nullopt},
        {"null", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
    };
    // A refused entry must give nullopt, which an empty string would not equal.
    for (const auto& [entry, origin] : cases) EXPECT_EQ(http::originOfEntry(entry), origin) << entry;
}

// Gives each test a fresh folder under the system's temporary directory and removes it afterwards,
// whatever the test wrote there.
class ListFile : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }
    // Every call writes the same file name, so a second call in one test replaces the first
    // content.
    std::string write(const std::string& content) {
        const std::string path = (folder / "allowed-origins").string();
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // file before the path is returned. Binary mode keeps the \r\n endings as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the folder and must run one after another.
    const fs::path folder = fs::temp_directory_path() / ("quillane-origin-list-" + std::to_string(getpid()));
};

TEST_F(ListFile, LinesWithoutCommentsBlanksOrEmptyLines) {
    // Mixes both line endings, a whole-line comment, an empty line, a trailing comment, leading
    // tabs and a last line without a line feed. Of the four addresses, c.example is commented out,
    // so three entries remain.
    const std::string path = write(
        "# sites that read the eID card\r\n\n  https://a.example  # the portal\r\n"
        "\t\thttps://b.example\n#https://c.example\nhttps://d.example");
    const auto list = readOriginListFile(path);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->source, path);
    EXPECT_EQ(list->failure, "");
    EXPECT_EQ(list->entries, (std::vector<std::string>{"https://a.example", "https://b.example", "https://d.example"}));
}

// An empty file still yields a list object, unlike an absent file, which yields nullopt.
TEST_F(ListFile, AnEmptyFileIsAnEmptyList) {
    const auto list = readOriginListFile(write(""));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->entries.empty());
    EXPECT_EQ(list->failure, "");
}

TEST_F(ListFile, AMissingFileIsNoListAndAnUnreadableOneAFailure) {
    EXPECT_FALSE(readOriginListFile((folder / "absent").string()));
    // Here a regular file stands where a directory is needed, which counts as absence, not as a
    // failure.
    EXPECT_FALSE(readOriginListFile(write("x") + "/below-a-file"));
    const auto directory = readOriginListFile(folder.string());  // exists, cannot be read as a list
    ASSERT_TRUE(directory);
    // The failure text is what separates a list that could not be read from one that is merely
    // empty.
    EXPECT_NE(directory->failure, "");
    EXPECT_TRUE(directory->entries.empty());
}

// The refusal names the loopback addresses of the service's own port.
TEST_F(ListFile, RefusalIsTheFailureDocumentNamingTheServicePort) {
    // setenv copies the value, so the temporary path string may end with this statement.
    ASSERT_EQ(setenv("QUILLANE_TEST_ALLOWED_ORIGINS", write("https://a.example\n").c_str(), 1), 0);
    const std::string refusal4001 = loadOriginPolicy(4001).refusal();
    const std::string refusal8080 = loadOriginPolicy(8080).refusal();
    // Both refusals are already built, so the variable can go before the comparisons and does not
    // reach later tests.
    unsetenv("QUILLANE_TEST_ALLOWED_ORIGINS");
    // Raw strings keep backslashes as typed, so each doubled one in the registry path is a JSON
    // escape for a single backslash.
    const std::string start =
        R"({"eidreader_version":"1.0.9","success":false,"message":"This site is not allowed to use quillane on this )"
        R"(computer: its administrator allows only the origins listed in the policy AllowedOrigins (Windows: )"
        R"(HKLM\\Software\\Policies\\quillane; Linux: /etc/quillane/allowed-origins). A request without Origin must be )";
    EXPECT_EQ(refusal4001, start + R"(sent to localhost:4001, 127.0.0.1:4001 or [::1]:4001."})");
    EXPECT_EQ(refusal8080, start + R"(sent to localhost:8080, 127.0.0.1:8080 or [::1]:8080."})");
}

TEST(OriginPolicy, RequestsWithoutOriginComeFromTheLoopbackNameAndNotFromAPage) {
    const http::OriginPolicy none;
    // A policy built without a list allows even a cross-site request with a foreign host.
    EXPECT_TRUE(none.allows({"https://x.example", "rebound.example", "cross-site"}));
    const http::OriginPolicy listed({"https://a.example"}, 4001, "{}");
    // When an origin is present it alone decides, by exact comparison: the first row passes
    // despite its host, the second fails on a capital A. An empty origin counts as present.
    // Without one, the host must be localhost, in any case, with the policy's port, and the third
    // value must be absent or "none".
    const std::vector<std::pair<http::RequestSource, bool>> cases = {
        {{"https://a.example", "rebound.example", "cross-site"}, true},
        {{"https://A.example", "localhost:4001", std::nullopt}, false},
        {{"", "localhost:4001", std::nullopt}, false},
        {{std::nullopt, "Localhost:4001", std::nullopt}, true},
        {{std::nullopt, "localhost:4001", "none"}, true},
        {{std::nullopt, "localhost:4001", "same-origin"}, false},
        {{std::nullopt, "localhost:4002", std::nullopt}, false},
        {{std::nullopt, "localhost.:4001", std::nullopt}, false},
    };
    for (const auto& [source, allowed] : cases) {
        EXPECT_EQ(listed.allows(source), allowed) << source.origin.value_or("-") << " " << source.host;
    }
}

}  // namespace
}  // namespace quillane
