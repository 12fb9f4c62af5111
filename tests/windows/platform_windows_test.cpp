// The Windows platform layer: file status, module loading, standard error and local time.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "card/module_loader.h"
#include "http/accept_errors.h"
#include "logging/local_time.h"
#include "logging/logger.h"
#include "logging/stderr.h"
#include "card/module_file.h"

using namespace quillane::card;

namespace quillane {
namespace {

namespace fs = std::filesystem;

bool endsInBlank(const std::string& text) {
    return !text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ');
}

// A folder of its own holding module.dll, made the working directory for the test.
class MissingFileError : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quillane-file-status-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "module.dll") << "x";
        char previous[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, previous);
        previous_ = previous;
        ASSERT_TRUE(SetCurrentDirectoryA(dir_.string().c_str()));
    }
    void TearDown() override {
        SetCurrentDirectoryA(previous_.c_str());
        fs::remove_all(dir_);
    }
    std::string at(const std::string& relative) const { return (dir_ / relative).string(); }

    fs::path dir_;
    std::string previous_;
};

TEST_F(MissingFileError, CountsOnlyAbsentPathsAsMissing) {
    struct Case {
        std::string path;
        bool missing;
    };
    const std::vector<Case> cases{
        {at("module.dll"), false},
        {dir_.string(), false},    // a folder exists too
        {"module.dll", false},     // relative to the working directory
        {at("absent.dll"), true},  // ERROR_FILE_NOT_FOUND
        {"absent.dll", true},
        {at("absent\\module.dll"), true},  // ERROR_PATH_NOT_FOUND: a missing folder on the way
        {"absent\\module.dll", true},
        {at("module.dll\\module.dll"), true},  // a file used as a folder
        {"", true},                            // the empty path counts as path not found
        // Failures other than absence: something may well be there.
        {at("a<b>.dll"), false},             // ERROR_INVALID_NAME
        {at(std::string(300, 'a')), false},  // ERROR_FILENAME_EXCED_RANGE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<std::string> error = missingFileError(c.path);
        EXPECT_EQ(error.has_value(), c.missing);
        if (!error) continue;
        // "GetFileAttributes <path>: <the system's text>", the text without its line end.
        EXPECT_EQ(error->rfind("GetFileAttributes " + c.path + ": ", 0), 0u) << *error;
        EXPECT_GT(error->size(), ("GetFileAttributes " + c.path + ": ").size()) << *error;
        EXPECT_FALSE(endsInBlank(*error)) << *error;
    }
}

TEST(LoadGetFunctionList, FindsTheExportOfAModuleAndNothingElse) {
    const CK_C_GetFunctionList getFunctionList = loadGetFunctionList(VIRTUAL_CARD_MODULE);
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(getFunctionList(&list), CKR_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_NE(list->C_Initialize, nullptr);
    // Loading again hands back the same module.
    EXPECT_EQ(loadGetFunctionList(VIRTUAL_CARD_MODULE), getFunctionList);

    for (const std::string path : {"kernel32.dll", "no-such-module.dll", ""}) {
        EXPECT_EQ(loadGetFunctionList(path), nullptr) << path;
    }
}

// Standard error pointed at a handle of the test's choosing, and put back afterwards.
class StandardError : public testing::Test {
protected:
    void SetUp() override { original_ = GetStdHandle(STD_ERROR_HANDLE); }
    void TearDown() override { SetStdHandle(STD_ERROR_HANDLE, original_); }
    HANDLE original_ = nullptr;
};

TEST_F(StandardError, WritesEveryByteToAPipe) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string received;
    std::thread reader([&] {
        char chunk[8192];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) received.append(chunk, got);
    });
    SetStdHandle(STD_ERROR_HANDLE, writeEnd);
    const auto error = logging::writeStandardError(text);
    CloseHandle(writeEnd);
    reader.join();
    CloseHandle(readEnd);
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(received, text);
}

TEST_F(StandardError, ReportsTheSystemTextWhenThereIsNoneOrItCannotBeWritten) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    CloseHandle(readEnd);  // nobody reads: the pipe is broken
    for (const HANDLE handle : {HANDLE(nullptr), INVALID_HANDLE_VALUE, writeEnd}) {
        SetStdHandle(STD_ERROR_HANDLE, handle);
        const auto error = logging::writeStandardError("lost\n");
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->empty());
        EXPECT_FALSE(endsInBlank(*error)) << *error;
    }
    CloseHandle(writeEnd);
}

TEST_F(StandardError, LoggingWithoutItLosesTheLinesAndFatalStillExits1) {
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
    logging::info("Starting server", {{"port", ":4001"}});
    logging::error("PKCS11 library not found", {{"libPath", "beidpkcs11.dll"}});
    EXPECT_EXIT(
        {
            SetStdHandle(STD_ERROR_HANDLE, nullptr);
            logging::fatal("Server failed: accept");
        },
        testing::ExitedWithCode(1), "");
}

// Prints the local time's offset and hour at the moment in the zone that TZ names, then exits 0.
// Each zone gets a fresh process: the C runtime keeps the daylight saving rules of a year once it
// has worked them out, whatever TZ says later.
[[noreturn]] void reportLocalTime(const char* zone, std::time_t when) {
    _putenv_s("TZ", zone);
    _tzset();
    const auto local = logging::toLocalTime(when);
    if (!local) std::exit(2);
    std::fprintf(stderr, "offset=%ld hour=%d\n", local->utcOffsetSeconds, local->fields.tm_hour);
    std::exit(0);
}

TEST(LocalTime, CarriesTheOffsetInForceAtTheMoment) {
    struct Case {
        const char* zone;
        std::time_t when;
        const char* expected;
    };
    constexpr std::time_t january = 1767225600;  // 2026-01-01T00:00:00Z
    constexpr std::time_t july = 1782864000;     // 2026-07-01T00:00:00Z
    for (const Case& c : std::initializer_list<Case>{
             {"UTC0", january, "offset=0 hour=0"},
             {"XYZ-3", january, "offset=10800 hour=3"},
             {"XYZ-5:30", july, "offset=19800 hour=5"},
             {"EST5EDT", january, "offset=-18000 hour=19"},
             {"EST5EDT", july, "offset=-14400 hour=20"},  // daylight saving time
         }) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.when));
        EXPECT_EXIT(reportLocalTime(c.zone, c.when), testing::ExitedWithCode(0), c.expected);
    }
}

// A client that leaves while its connection is being accepted gives ERROR_UNEXP_NET_ERR under Wine
// (and on some Windows stacks): it, and every code nobody listed, must pass.
TEST(AcceptErrors, OnlyAnUnusableListenerEndsServing) {
    using boost::system::error_code;
    using boost::system::system_category;
    for (const int retried : {WSAEMFILE,
                              WSAENOBUFS,
                              WSAECONNABORTED,
                              WSAECONNRESET,
                              WSAEINTR,
                              WSAEWOULDBLOCK,
                              WSAEINPROGRESS,
                              WSAEACCES,
                              WSAENETDOWN,
                              WSAEHOSTDOWN,
                              WSAEHOSTUNREACH,
                              WSAENETUNREACH,
                              WSAENETRESET,
                              WSAETIMEDOUT,
                              int(ERROR_NETNAME_DELETED),
                              int(ERROR_CONNECTION_ABORTED),
                              int(ERROR_UNEXP_NET_ERR),
                              int(ERROR_NOT_ENOUGH_MEMORY),
                              int(ERROR_OUTOFMEMORY),
                              int(ERROR_SEM_TIMEOUT),
                              int(ERROR_HOST_UNREACHABLE),
                              int(ERROR_PORT_UNREACHABLE),
                              4242}) {
        EXPECT_FALSE(quillane::http::isListenerUnusable(error_code(retried, system_category()))) << retried;
    }
    for (const int fatal : {WSAENOTSOCK, WSAEINVAL, WSAEBADF, WSAEFAULT, WSANOTINITIALISED, WSAEOPNOTSUPP,
                            int(ERROR_INVALID_HANDLE), int(ERROR_OPERATION_ABORTED)}) {
        EXPECT_TRUE(quillane::http::isListenerUnusable(error_code(fatal, system_category()))) << fatal;
    }
}

}  // namespace
}  // namespace quillane
