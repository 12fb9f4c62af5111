/*
 * Tests the logger from the inside out: how a value is quoted, how a time and a whole entry are
 * formatted, and how finished lines reach standard error. The formatting tests compare strings,
 * with TZ set for the test and restored afterwards. The delivery tests swap file descriptor 2 for
 * a pipe, a file or a closed descriptor, so they must flush the logger before swapping it back.
 * Tests that end the process or change its signal handling for good run in a forked child and
 * report through its exit status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/logger.h"
#include "logging/printable.h"
#include "logging/stderr.h"

namespace quillane::logging {
namespace {

std::string quoted(std::string_view value) {
    std::string out;
    appendValue(out, value);
    return out;
}

struct QuotingCase {
    const char* what;
    // Views made with the sv suffix keep their length, so a row can contain a NUL byte.
    std::string_view value;
    std::string_view expected;
};

TEST(AppendValue, QuotesOnlyWhatItMust) {
    using namespace std::string_view_literals;
    const QuotingCase cases[] = {
        {"empty stays bare", "", ""},
        {"level name", "info", "info"},
        {"every bare character", "azAZ09-._/@^+", "azAZ09-._/@^+"},
        {"blank", "Starting server", R"("Starting server")"},
        {"colon", ":4001", R"(":4001")"},
        {"comma and equals", "a=b,c", R"("a=b,c")"},
        {"double quote", R"(say "hi")", R"("say \"hi\"")"},
        {"backslash", R"(C:\eid)", R"("C:\\eid")"},
        {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other controls and delete", "\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
        {"nul byte", "a\0b"sv, R"("a\x00b")"},
        {"lone latin-1 byte", "caf\xe9", R"("caf\xe9")"},
        {"sequence cut short", "\xe2\x82", R"("\xe2\x82")"},
        {"sequence cut by an ASCII byte", "\xe2\x82z", R"("\xe2\x82z")"},
        {"stray continuation byte", "\x80", R"("\x80")"},
        {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"C1 control U+0085", "\xc2\x85", R"("\u0085")"},
        {"no-break space U+00A0", "\xc2\xa0", R"("\u00a0")"},
        {"soft hyphen U+00AD", "\xc2\xad", R"("\u00ad")"},
        {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
        {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
        {"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
        {"tag above U+FFFF", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"accented letters unchanged", "Zo\xc3\xab Li\xc3\xa8ge", "\"Zo\xc3\xab Li\xc3\xa8ge\""},
        {"CJK unchanged", "\xe6\xbc\xa2\xe5\xad\x97", "\"\xe6\xbc\xa2\xe5\xad\x97\""},
        {"Hangul syllable from a First/Last range", "\xea\xb0\x80", "\"\xea\xb0\x80\""},
        {"CJK extension B from a First/Last range", "\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},
        {"replacement character unchanged", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"emoji unchanged", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"mixed", "ok \xe9\xc3\xa9\xc2\xad\"",
         R"("ok \xe9)"
         "\xc3\xa9"
         R"(\u00ad\"")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quoted(c.value), c.expected);
    }
}

// The quotation marks belong around the new value alone, so the key and equals sign already in the
// string stay outside them.
TEST(AppendValue, AppendsAfterWhatIsThere) {
    std::string out = "port=";
    appendValue(out, ":4001");
    EXPECT_EQ(out, R"(port=":4001")");
}

// The lookup's binary search relies on the generated table's shape.
TEST(PrintableRanges, AreSortedDisjointAndNotAdjacent) {
    const auto ranges = printableRanges();
    // Must stop the test here, because front() and back() below need at least one range.
    ASSERT_FALSE(ranges.empty());
    // The table starts after the blank, which the quoting rows above show unescaped inside
    // quotation marks all the same.
    EXPECT_EQ(ranges.front().first, U'!');
    EXPECT_LE(ranges.back().last, char32_t{0x10FFFF});
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_LE(ranges[i].first, ranges[i].last) << "range " << i;
        if (i > 0) {
            // The + 1 also refuses ranges that merely touch: after one ending at 5, a start of 6
            // fails and 7 passes. Touching ranges should have been one.
            EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1) << "range " << i;
        }
    }
}

// Sets TZ for one test and puts the old value back.
class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies the text, since a later setenv may invalidate the pointer from getenv. An unset
        // TZ leaves saved_ empty, which TearDown tells apart from a TZ set to an empty string.
        if (const char* old = std::getenv("TZ")) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library read TZ again; changing the environment variable alone need not
        // affect its conversions.
        tzset();
    }
    static void useZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

struct TimeCase {
    const char* zone;
    std::time_t when;
    const char* expected;
};

TEST_F(TimeZoneTest, FormatTimeWritesLocalTimeWithOffset) {
    const std::time_t winter = 1797310862;     // 2026-12-15T05:01:02Z
    const std::time_t summer = 1782907200;     // 2026-07-01T12:00:00Z
    const std::time_t leapNight = 1709251199;  // 2024-02-29T23:59:59Z
    // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the
    // printed offset: CET-1 prints +01:00 and <-0330>3:30 prints -03:30. The leap night row
    // crosses midnight, as 23:59:59 plus 5:45 is 05:44:59 on 1 March. A zero offset is written as
    // Z.
    const TimeCase cases[] = {
        {"UTC", winter, "2026-12-15T05:01:02Z"},
        {"UTC0", 0, "1970-01-01T00:00:00Z"},
        {"CET-1", winter, "2026-12-15T06:01:02+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2026-07-01T14:00:00+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "2026-12-15T06:01:02+01:00"},
        {"EST5", 0, "1969-12-31T19:00:00-05:00"},
        {"<-0330>3:30", winter, "2026-12-15T01:31:02-03:30"},
        {"<+0545>-5:45", leapNight, "2024-03-01T05:44:59+05:45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        useZone(c.zone);
        EXPECT_EQ(formatTime(c.when), c.expected);
    }
}

class FormatEntryTest : public TimeZoneTest {
protected:
    void SetUp() override {
        // The base must save the old TZ before useZone overwrites it; the inherited TearDown then
        // restores it.
        TimeZoneTest::SetUp();
        useZone("UTC");
    }
    // The span points into the initializer list's array, which lives until the caller's full
    // expression ends, long enough for this call.
    static std::string entry(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) {
        return formatEntry(1797310862, level, msg, std::span<const Field>(fields.begin(), fields.size()));
    }
    static constexpr const char* time = R"(time="2026-12-15T05:01:02Z")";
};

TEST_F(FormatEntryTest, StartUpEntry) {
    EXPECT_EQ(entry(Level::info, "Starting server", {{"port", ":4001"}}),
              std::string(time) + R"( level=info msg="Starting server" port=":4001")" + "\n");
}

// An empty message drops the whole msg= part, while a field with an empty value still shows its
// key followed by a bare equals sign.
TEST_F(FormatEntryTest, EmptyMessageIsLeftOutButEmptyValuesAreKept) {
    EXPECT_EQ(entry(Level::error, "", {{"err", ""}}), std::string(time) + " level=error err=\n");
    EXPECT_EQ(entry(Level::info, ""), std::string(time) + " level=info\n");
}

// Bytes must compare as unsigned: as signed char, 0xC3 would be negative and the accented key
// would come first.
TEST_F(FormatEntryTest, FieldsAreSortedByKeyBytes) {
    // Upper case before lower case, and a non-ASCII key (bytes above 0x7F) after every ASCII one.
    EXPECT_EQ(entry(Level::info, "Reading data...",
                    {{"zeta", "1"}, {"\xc3\xa9t\xc3\xa9", "2"}, {"jsonData", "{}"}, {"Alpha", "3"}, {"alpha", "4"}}),
              std::string(time) + R"( level=info msg="Reading data..." Alpha=3 alpha=4 jsonData="{}" zeta=1 )"
                                  "\xc3\xa9t\xc3\xa9=2\n");
}

// Needs a stable sort, and shows that a repeated key is neither merged nor dropped.
TEST_F(FormatEntryTest, EqualKeysKeepTheirOrder) {
    EXPECT_EQ(entry(Level::info, "m", {{"b", "1"}, {"a", "x"}, {"b", "2"}}),
              std::string(time) + " level=info msg=m a=x b=1 b=2\n");
}

TEST_F(FormatEntryTest, LevelNames) {
    const std::pair<Level, const char*> cases[] = {
        {Level::fatal, "fatal"},
        {Level::error, "error"},
        {Level::info, "info"},
    };
    for (const auto& [level, name] : cases) {
        EXPECT_EQ(entry(level, "m"), std::string(time) + " level=" + name + " msg=m\n");
    }
}

// Points standard error at a pipe whose every byte is collected until finish().
class StderrCapture {
public:
    StderrCapture() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        readEnd_ = ends[0];
        // Keeps the real standard error under a new number so that finish() can put it back.
        savedStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        dup2(ends[1], STDERR_FILENO);
        // Descriptor 2 is now the one write end; a second one left open here would keep the reader
        // from ever seeing the end.
        close(ends[1]);
        // Drains the pipe while the test runs. A pipe holds a limited amount, so a test writing
        // more than that would otherwise block.
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(readEnd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
        });
    }
    // Also covers a test that leaves early through a failed ASSERT; destroying a joinable
    // std::thread would end the process.
    ~StderrCapture() { finish(); }

    // Can be called again, as the destructor does: after the join the thread is no longer joinable
    // and the collected text is simply returned.
    std::string finish() {
        if (reader_.joinable()) {
            // Must precede the swap, or lines still queued would go to the real standard error and
            // be missing from the text.
            flush();
            dup2(savedStderr_, STDERR_FILENO);  // drops the last write end: the reader sees the end
            close(savedStderr_);
            reader_.join();
            close(readEnd_);
        }
        return text_;
    }

private:
    int readEnd_ = -1;
    int savedStderr_ = -1;
    std::thread reader_;
    // Filled by the reader thread without a lock, so other threads may read it only after the
    // join.
    std::string text_;
};

// A final newline adds no empty line, and a last line without one is returned like the others. The
// line count therefore cannot show a missing newline, which tests check separately.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The time text is shared per second: a line of the next second must carry the new second.
TEST(Log, StampsEachLineWithTheSecondItWasWrittenIn) {
    // The clock may tick between the two readings around a call, so a line stamped with any second
    // from the first reading to the second is accepted.
    const auto expectedLines = [](std::time_t from, std::time_t to) {
        std::set<std::string> lines;
        for (std::time_t t = from; t <= to; ++t) {
            lines.insert("time=\"" + formatTime(t) + "\" level=info msg=\"Starting server\" port=\":4001\"");
        }
        return lines;
    };
    StderrCapture capture;
    const std::time_t firstBefore = std::time(nullptr);
    info("Starting server", {{"port", ":4001"}});
    const std::time_t firstAfter = std::time(nullptr);
    // Waits for the next second in steps of 100 ms and gives up after about 3 seconds.
    for (int i = 0; i < 30 && std::time(nullptr) == firstAfter; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::time_t secondBefore = std::time(nullptr);
    ASSERT_GT(secondBefore, firstAfter) << "the clock did not move";
    info("Starting server", {{"port", ":4001"}});
    const std::time_t secondAfter = std::time(nullptr);
    const std::string text = capture.finish();

    ASSERT_EQ(text.back(), '\n');
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_TRUE(expectedLines(firstBefore, firstAfter).count(lines[0])) << lines[0];
    EXPECT_TRUE(expectedLines(secondBefore, secondAfter).count(lines[1])) << lines[1];
}

// Lines far above the pipe's atomic write size: only the one writer keeps them whole. Lines the
// queue had no room for are counted, and the counts account for every line.
TEST(Log, ConcurrentLinesNeverMix) {
    constexpr int threads = 8, linesPerThread = 100;
    constexpr std::size_t padding = 20000;
    StderrCapture capture;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            // Each thread pads with its own letter, thread 2 with c for example, so a foreign
            // fragment inside a line shows up in the comparison below.
            const std::string pad(padding, static_cast<char>('a' + t));
            for (int n = 0; n < linesPerThread; ++n) {
                const std::string id = std::to_string(t) + "-" + std::to_string(n);
                info("Status requested", {{"id", id}, {"pad", pad}});
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Empties the queue, which is what guarantees room for the line that follows.
    flush();
    info("last");  // finds room, so the count of any lines dropped before it comes first
    const std::string text = capture.finish();

    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::set<std::string> seen;
    std::size_t dropped = 0;
    for (const std::string& line : splitLines(text)) {
        // A notice reporting dropped lines stands for several of them, so its number is added up;
        // the 7 skips the length of " count=".
        if (line.find(R"( level=error msg="Log lines dropped" count=)") != std::string::npos) {
            dropped += std::stoul(line.substr(line.find(" count=") + 7));
            continue;
        }
        if (line.ends_with(" msg=last")) continue;
        const auto idAt = line.find(" id="), padAt = line.find(" pad=");
        ASSERT_NE(idAt, std::string::npos) << line.substr(0, 120);
        ASSERT_NE(padAt, std::string::npos) << line.substr(0, 120);
        // Fields are sorted by key, so id comes directly before pad. In " id=3-17 pad=ddd" the 4
        // skips " id=" and the cut ends at the blank before pad, leaving 3-17.
        const std::string id = line.substr(idAt + 4, padAt - idAt - 4);
        // stoi stops at the hyphen, so 3-17 gives thread 3 and thus the letter d.
        const int t = std::stoi(id);
        EXPECT_EQ(line.substr(padAt + 5), std::string(padding, static_cast<char>('a' + t))) << id;
        EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
    }
    // 8 threads with 100 lines each make 800, and every one must have been either seen or counted
    // as dropped.
    EXPECT_EQ(seen.size() + dropped, std::size_t{threads * linesPerThread});
}

TEST(Log, CarriesOnWhenStandardErrorIsClosed) {
    StderrCapture capture;
    // Besides allowing the restore, this copy holds the pipe's write end open, so the reader does
    // not take the gap for the end.
    const int kept = dup(STDERR_FILENO);
    close(STDERR_FILENO);
    info("lost");
    error("lost too");
    // Without this, the two lost lines could still be queued when the descriptor returns, and
    // would then appear in the pipe.
    flush();
    dup2(kept, STDERR_FILENO);
    close(kept);
    info("after");
    const auto lines = splitLines(capture.finish());
    // Just the later line: failed lines are not tried again, and nothing is written about them.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("msg=after"), std::string::npos) << lines[0];
}

TEST(WriteStandardError, ReportsTheSystemError) {
    const int kept = dup(STDERR_FILENO);
    close(STDERR_FILENO);
    const auto failure = writeStandardError("x\n");
    dup2(kept, STDERR_FILENO);
    close(kept);
    EXPECT_EQ(failure, std::optional<std::string>("Bad file descriptor"));
}

// A reader that went away must cost the line, not the process, even with SIGPIPE's default action.
TEST(WriteStandardError, BrokenPipeRaisesNoSignal) {
    const auto previousAction = std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // With no reader left, every write to the pipe fails with EPIPE and would raise SIGPIPE, whose
    // default action ends the process.
    close(ends[0]);
    const int kept = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);

    const auto failure = writeStandardError("nobody reads this\n");
    // The same failure again, this time by way of the logger; it must be flushed while the broken
    // pipe is still in place.
    info("nor this");
    flush();

    dup2(kept, STDERR_FILENO);
    close(kept);
    std::signal(SIGPIPE, previousAction);
    EXPECT_EQ(failure, std::optional<std::string>("Broken pipe"));
    // A blocked SIGPIPE left pending would strike later, on unblocking, so both the pending set
    // and the thread's mask must be free of it. With a null set, pthread_sigmask only reads the
    // mask.
    sigset_t pending, blocked;
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_FALSE(sigismember(&blocked, SIGPIPE));
}

struct ChildResult {
    // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS. It is -1 when no pipe
    // could be made, which does not count as a normal exit.
    int status;
    std::string stderrText;
};

// Runs body in a forked child whose standard error is collected; body is expected to end the process.
ChildResult runChild(const std::function<void()>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {-1, {}};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], STDERR_FILENO);
        close(ends[0]);
        close(ends[1]);
        body();
        // Reached only if body returns; 99 tells that apart from the codes the tests use. _Exit
        // skips exit handlers, so the child does not run the test program's own cleanup.
        std::_Exit(99);
    }
    // The parent must give up its write end, or the read loop would wait forever after the child
    // has gone.
    close(ends[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(ends[0]);
    int status = 0;
    // Waits only after reading to the end; the other way round, a child blocked on a full pipe
    // would never exit.
    waitpid(pid, &status, 0);
    return {status, text};
}

// Once the entry point ignores SIGPIPE the guard is skipped; the failure must still be reported.
TEST(WriteStandardError, BrokenPipeWithSigpipeIgnored) {
    const ChildResult result = runChild([] {
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (pipe(ends) != 0) std::_Exit(2);
        close(ends[0]);
        dup2(ends[1], STDERR_FILENO);
        const bool first = writeStandardError("x\n") == std::optional<std::string>("Broken pipe");
        // The second write checks that the first failure left nothing behind that changes the
        // result.
        const bool second = writeStandardError("y\n") == std::optional<std::string>("Broken pipe");
        std::_Exit(first && second ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
}

// Linux lists one entry per thread of the process in this directory.
std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A file or the null device never makes a writer wait for a reader: the caller writes its line
// itself, so the line is in the file when log() returns (a request's line is there before its
// answer leaves), and no writer thread is woken for it.
TEST(Log, WritesInPlaceToAFileOrTheNullDevice) {
    // Exit codes by which the child names the failed check, distinct from runChild's 99.
    enum Failure { lineNotThereYet = 3, writerThreadStarted = 4, cannotOpen = 5 };
    for (const bool toFile : {true, false}) {
        SCOPED_TRACE(toFile ? "a file" : "the null device");
        const ChildResult result = runChild([toFile] {
            char path[] = "/tmp/quillane-log-XXXXXX";
            const int target = toFile ? mkstemp(path) : open("/dev/null", O_WRONLY);
            if (target < 0) std::_Exit(cannotOpen);
            // The open descriptor keeps the file alive without its name, so nothing is left in
            // /tmp however the child ends.
            if (toFile) unlink(path);
            dup2(target, STDERR_FILENO);
            const std::size_t threadsBefore = threadCount();  // ThreadSanitizer has one of its own
            for (int n = 0; n < 200; ++n) {
                struct stat before {
                }, after{};
                fstat(target, &before);
                info("Status requested", {{"id", std::to_string(n)}});
                fstat(target, &after);
                // The size must grow on each of the 200 calls, with no flush in between. The null
                // device has no size to watch, so there only the thread count is checked.
                if (toFile && after.st_size <= before.st_size) std::_Exit(lineNotThereYet);
            }
            std::_Exit(threadCount() == threadsBefore ? 0 : writerThreadStarted);
        });
        ASSERT_TRUE(WIFEXITED(result.status));
        EXPECT_EQ(WEXITSTATUS(result.status), 0) << "3: a line was not in the file yet; 4: a writer thread ran";
    }
}

// Its line in the child's output would reveal that fatal() had run the exit handlers.
void sayAtExit() { writeStandardError("exit handlers ran\n"); }

TEST(Fatal, WritesItsLineThenExitsWithStatusOneAtOnce) {
    const ChildResult result = runChild([] {
        std::atexit(sayAtExit);
        fatal("Server failed: accept tcp [::]:4001: too many open files");
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    const auto lines = splitLines(result.stderrText);
    // One line in total: the fatal entry is there and the handler's text is not.
    ASSERT_EQ(lines.size(), 1u) << result.stderrText;
    EXPECT_NE(lines[0].find(R"( level=fatal msg="Server failed: accept tcp [::]:4001: too many open files")"), std::string::npos)
        << lines[0];
}

// If log() returned for this level, runChild would end the child with 99 instead of 1.
TEST(Fatal, FatalLevelThroughLogEndsTheProcessToo) {
    const ChildResult result = runChild([] { log(Level::fatal, "bye"); });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_NE(result.stderrText.find("level=fatal msg=bye\n"), std::string::npos) << result.stderrText;
}

TEST(Fatal, ExitsWithStatusOneWithoutStandardError) {
    const ChildResult result = runChild([] {
        // Closes the child's last write end of the pipe, so the entry cannot be written; the exit
        // status must not depend on that.
        close(STDERR_FILENO);
        fatal("unwritten");
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.stderrText, "");
}

}  // namespace
}  // namespace quillane::logging
