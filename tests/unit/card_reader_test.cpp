// The service's side of the reader child against children that misbehave in ways no module can make
// them: this program is its own reader child (the launcher starts /proc/self/exe), and plays the
// part QUILLANE_TEST_CHILD names.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without including it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "reader/card_reader.h"
#include "reader/child.h"
#include "reader/frames.h"

namespace quillane::reader {
namespace {

using namespace std::chrono_literals;

// ---- The child's parts

Outcome pidDocument() { return {"pid " + std::to_string(getpid()), {}}; }
// A look at the slots that names the child: one reader, numbered by its pid, with a card.
Outcome pidSlotList() { return {encodeSlotList({{static_cast<std::uint64_t>(getpid()), true}}), {}}; }
// A proof read that answers what it was asked for, so the payload's way through the channel shows.
Outcome echoedProof(std::string_view request) { return {"proof of " + std::string(request), {}}; }

// Work that fails every request, naming the child and the request's kind.
Outcome failedDocument() { return Outcome::failed("document of pid " + std::to_string(getpid())); }
Outcome failedSlotList() { return Outcome::failed("slots of pid " + std::to_string(getpid())); }
Outcome failedProof(std::string_view request) { return Outcome::failed("proof of " + std::string(request)); }

// Work that keeps 256 MiB more at every read, as a leaking module does, until the child's bound
// refuses it (std::bad_alloc); it names the child as pidDocument does.
Outcome hoardingDocument() {
    static std::mutex keeping;
    static std::vector<std::unique_ptr<char[]>> kept;
    std::lock_guard lock(keeping);
    kept.emplace_back(new char[std::size_t{256} << 20]);
    return pidDocument();
}

[[noreturn]] void waitForTheChannelToClose() {
    char byte;
    while (readChannel(&byte, 1)) {
    }
    endChild(0);
}

[[noreturn]] void playChild(std::string_view part) {
    if (part == "answers") runReaderChild({pidDocument, pidSlotList, echoedProof});  // the real loop, answering its pid
    if (part == "fails") runReaderChild({failedDocument, failedSlotList, failedProof});
    if (part == "hoards") runReaderChild({hoardingDocument, pidSlotList, echoedProof});
    takeChannel();
    HeaderBytes request;
    if (!readChannel(request.data(), request.size())) endChild(1);
    if (part == "garbage") {
        const std::string garbage = "this is no frame at all, and never was one\n";
        writeChannel(garbage.data(), garbage.size());
    } else if (part == "wrong-id") {
        const std::string frame = encodeFrame(FrameKind::document, 0xFFFFFFFF, "{}");
        writeChannel(frame.data(), frame.size());
    } else if (part == "wrong-kind") {  // a slot list where a document was asked for
        const auto header = decodeHeader(request);
        const std::string frame = encodeFrame(FrameKind::slotList, header ? header->id : 0, "ok\n");
        writeChannel(frame.data(), frame.size());
    } else if (part == "empty-failure") {  // a failure frame that does not say why
        const auto header = decodeHeader(request);
        const std::string frame = encodeFrame(FrameKind::failure, header ? header->id : 0);
        writeChannel(frame.data(), frame.size());
    } else if (part == "closes") {
        endChild(0);
    }
    waitForTheChannelToClose();  // "silent" and the rest: never answer
}

// ---- The service's side

std::string failed(const std::string& message) { return "failed: " + message; }
// The outcome as one text: its payload, or its failure as failed() writes it.
std::string textOf(Outcome outcome) { return outcome.failure ? failed(*outcome.failure) : std::move(outcome.payload); }

// A reader on an event loop run by a thread of its own; reads are started from the test's thread.
class Reading : public testing::Test {
protected:
    void start(std::string_view part, ReadLimits limits = {}) {
        setenv("QUILLANE_TEST_CHILD", std::string(part).c_str(), 1);  // before any thread can read it
        io_ = std::make_unique<boost::asio::io_context>();
        work_.emplace(io_->get_executor());
        reader_ = std::make_unique<CardReader>(io_->get_executor(), limits);
        loop_ = std::thread([this] { io_->run(); });
    }
    void TearDown() override {
        if (!io_) return;
        work_.reset();
        io_->stop();
        loop_.join();
        reader_.reset();  // the child, if any, is ended and reaped
        io_.reset();
    }

    // Starts count reads together; their documents, in the order the reads were started.
    std::vector<std::string> readTogether(int count) {
        std::vector<std::string> documents(count);
        std::atomic<int> done{0};
        for (int i = 0; i < count; ++i) {
            boost::asio::co_spawn(
                *io_,
                [&, i]() -> boost::asio::awaitable<void> {
                    documents[i] = textOf(co_await reader_->read());
                    ++done;
                },
                boost::asio::detached);
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (done < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(done, count) << "reads left unanswered";
        return documents;
    }
    std::string readOnce() { return readTogether(1).front(); }

    // One look at the slots through the child; nothing when it does not end within a minute.
    std::optional<SlotList> slotsOnce() {
        SlotList list;
        std::atomic<bool> done{false};
        boost::asio::co_spawn(
            *io_,
            [&]() -> boost::asio::awaitable<void> {
                list = co_await reader_->slots();
                done = true;
            },
            boost::asio::detached);
        for (int i = 0; i < 12000 && !done; ++i) std::this_thread::sleep_for(5ms);
        if (!done) return std::nullopt;
        return list;
    }

    std::unique_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<CardReader> reader_;
    std::thread loop_;
};

TEST_F(Reading, ChildThatMisbehavesFailsItsReadWithItsMessage) {
    struct Case {
        const char* part;
        std::string message;
    };
    for (const Case& c : {Case{"garbage", childGarbledMessage()}, Case{"wrong-id", childGarbledMessage()},
                          Case{"wrong-kind", childGarbledMessage()}, Case{"empty-failure", childGarbledMessage()},
                          Case{"closes", childEndedMessage()}}) {
        SCOPED_TRACE(c.part);
        start(c.part);
        EXPECT_EQ(readOnce(), failed(c.message));
        TearDown();
    }
}

TEST_F(Reading, ChildIsKeptWhileReadsComeAndRunsThemSideBySide) {
    start("answers", {60s, 60s, 16, 256});
    const std::string first = readOnce();
    ASSERT_TRUE(first.starts_with("pid ")) << first;
    EXPECT_EQ(readOnce(), first);  // kept while reads come
    const auto together = readTogether(16);
    for (const auto& document : together) EXPECT_EQ(document, first);  // side by side, in the same child
    EXPECT_NE(std::atoi(first.c_str() + 4), getpid());                 // a process of its own
}

TEST_F(Reading, ChildEndsAfterItsIdleSpell) {
    start("answers", {60s, 200ms, 16, 256});
    const std::string first = readOnce();
    ASSERT_TRUE(first.starts_with("pid ")) << first;
    const pid_t child = std::atoi(first.c_str() + 4);
    // Ended and reaped: the pid no longer names a process of ours.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_NE(kill(child, 0), 0) << "the idle child still runs, or was never reaped";
    const std::string second = readOnce();
    ASSERT_TRUE(second.starts_with("pid ")) << second;
    EXPECT_NE(second, first);
}

// A child whose own allocations meet its memory bound fails that read with the bound's message and
// is ended at once; the next read starts a fresh child.
TEST_F(Reading, ChildAtItsMemoryBoundIsEndedAndTheNextReadStartsAFreshOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's build runs its reader child unbounded";
#endif
    start("hoards", {60s, 60s, 16, 256});
    const std::string first = readOnce();
    ASSERT_TRUE(first.starts_with("pid ")) << first;
    // 1 GiB holds a few reads' worth of 256 MiB, never five.
    std::vector<std::string> documents{first};
    while (documents.size() < 5 && documents.back() == first) documents.push_back(readOnce());
    EXPECT_GE(documents.size(), 3u) << "the bound refused the second read already";
    EXPECT_EQ(documents.back(), failed(memoryLimitMessage()));
    const pid_t child = std::atoi(first.c_str() + 4);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_NE(kill(child, 0), 0) << "the child at its bound still runs, or was never reaped";
    const std::string fresh = readOnce();
    EXPECT_TRUE(fresh.starts_with("pid ")) << fresh;
    EXPECT_NE(fresh, first);
}

TEST_F(Reading, ReadsBeyondTheBoundWaitThenFailAtOnce) {
    // Two at once, three waiting: of six reads of a child that never answers, the sixth is refused
    // at once, the other five fail at their deadline.
    start("silent", {500ms, 60s, 2, 3});
    const auto documents = readTogether(6);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(documents[i], failed(deadlineMessage())) << i;
    EXPECT_EQ(documents[5], failed(tooManyReadsMessage()));
}

TEST_F(Reading, ChildThatCannotStartFailsTheRead) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test takes away";
#endif
    start("answers");
    // No descriptor left for the channel: the launch fails, and the read with it.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    std::vector<int> hog;
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = dup(0)) >= 0;) hog.push_back(fd);
    const std::string document = readOnce();
    for (int fd : hog) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(document, failed(cannotStartMessage()));
    EXPECT_TRUE(readOnce().starts_with("pid "));  // descriptors back: the next read starts a child
}

// A proof read carries its payload to the child and back, side by side with plain reads; one the
// child cannot answer fails like a read, with a failure document.
TEST_F(Reading, ProofReadsCarryTheirRequestThroughTheSameChild) {
    start("answers", {60s, 60s, 16, 256});
    const std::string document = readOnce();
    ASSERT_TRUE(document.starts_with("pid ")) << document;
    const std::string payloads[] = {"", std::string("origin\0nonce\xff", 13), std::string(1 << 20, 'p')};
    std::vector<std::string> answers(std::size(payloads));
    std::atomic<int> done{0};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        boost::asio::co_spawn(
            *io_,
            [&, i]() -> boost::asio::awaitable<void> {
                answers[i] = textOf(co_await reader_->readProof(payloads[i]));
                ++done;
            },
            boost::asio::detached);
    }
    for (int i = 0; i < 12000 && done < static_cast<int>(answers.size()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(done, static_cast<int>(answers.size()));
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_TRUE(answers[i] == "proof of " + payloads[i]) << i;
    EXPECT_EQ(readOnce(), document);  // the same child still serves plain reads
    TearDown();

    start("closes");
    std::string failedProof;
    done = 0;
    boost::asio::co_spawn(
        *io_,
        [&]() -> boost::asio::awaitable<void> {
            failedProof = textOf(co_await reader_->readProof("payload"));
            ++done;
        },
        boost::asio::detached);
    for (int i = 0; i < 12000 && done == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failedProof, failed(childEndedMessage()));
}

// Looks at the slots share the child with reads, and a child that fails one fails it with the
// message as the list's failure.
TEST_F(Reading, LooksAtTheSlotsGoThroughTheSameChildAsReads) {
    start("answers", {60s, 60s, 16, 256});
    const std::string document = readOnce();
    ASSERT_TRUE(document.starts_with("pid ")) << document;
    std::optional<SlotList> looked = slotsOnce();
    ASSERT_TRUE(looked);
    SlotList list = *looked;
    EXPECT_EQ(list.failure, "");
    ASSERT_EQ(list.readers.size(), 1u);
    EXPECT_EQ(list.readers[0].slot, std::strtoull(document.c_str() + 4, nullptr, 10));
    EXPECT_TRUE(list.readers[0].card);
    TearDown();

    start("closes");
    looked = slotsOnce();
    ASSERT_TRUE(looked);
    list = *looked;
    EXPECT_EQ(list.failure, childEndedMessage());
    EXPECT_TRUE(list.readers.empty());
}

// A child's failure frame fails the request it answers with the child's message, whatever its kind,
// and the child serves on.
TEST_F(Reading, FailureFramesCarryTheChildsMessageForEveryKindOfRequest) {
    start("fails", {60s, 60s, 16, 256});
    const std::string document = readOnce();
    ASSERT_TRUE(document.starts_with(failed("document of pid "))) << document;
    const std::string pid = document.substr(failed("document of pid ").size());
    std::string proof;
    std::atomic<bool> done{false};
    boost::asio::co_spawn(
        *io_,
        [&]() -> boost::asio::awaitable<void> {
            proof = textOf(co_await reader_->readProof("payload"));
            done = true;
        },
        boost::asio::detached);
    for (int i = 0; i < 12000 && !done; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(proof, failed("proof of payload"));
    const std::optional<SlotList> looked = slotsOnce();
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->failure, "slots of pid " + pid);  // the same child
    EXPECT_TRUE(looked->readers.empty());
}

TEST(SlotLists, RoundTripAndMalformedPayloadsAreRefused) {
    const std::vector<ReaderState> readers{{0, false}, {7, true}, {18446744073709551615u, true}};
    const auto decoded = decodeSlotList(encodeSlotList(readers));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, readers);
    EXPECT_EQ(decodeSlotList(encodeSlotList({}))->size(), 0u);
    for (const std::string_view malformed : {"", "ok", "ok\n3 1", "ok\n3 2\n", "ok\n-1 1\n", "ok\nx 1\n", "ok\n3  1\n",
                                             "failed Error getting slot list: x", "fine\n"}) {
        EXPECT_FALSE(decodeSlotList(malformed)) << malformed;
    }
}

TEST(Frames, HeaderRoundTripsAndUnknownOrOversizedFramesAreRefused) {
    const std::string frame = encodeFrame(FrameKind::document, 0x01020304, "abc");
    ASSERT_EQ(frame.size(), frameHeaderSize + 3);
    HeaderBytes bytes;
    std::memcpy(bytes.data(), frame.data(), bytes.size());
    const auto header = decodeHeader(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->kind, FrameKind::document);
    EXPECT_EQ(header->id, 0x01020304u);
    EXPECT_EQ(header->length, 3u);
    HeaderBytes unknownKind = bytes;
    unknownKind[0] = 10;
    EXPECT_FALSE(decodeHeader(unknownKind));
    HeaderBytes oversized = bytes;
    oversized[11] = 0x7F;  // a length of nearly 2 GiB
    EXPECT_FALSE(decodeHeader(oversized));
}

}  // namespace
}  // namespace quillane::reader

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == quillane::reader::readerChildArgument) {
        const char* part = std::getenv("QUILLANE_TEST_CHILD");
        quillane::reader::playChild(part ? part : "");
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
