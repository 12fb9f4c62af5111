#include "reader/child.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "card/pkcs11.h"
#include "card/pkcs11_errors.h"
#include "logging/logger.h"
#include "logging/stderr.h"
#include "reader/frames.h"

namespace quillane::reader {
namespace {

std::mutex writing;  // one frame at a time on the channel

// The child's log lines about a request are written before its answer leaves, so that they come
// before the service's lines about the answer; bounded, for a standard error that takes nothing.
constexpr std::chrono::milliseconds logFlushLimit{1000};

using Work = std::function<Outcome()>;

// The sanitizers reserve terabytes of address space for their shadow memory, and count on it: under
// a bound they could not start a thread. Their builds run unbounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

std::optional<std::uint64_t> memoryLimit;  // the bound in force, set before the first request

// A failure for want of memory (a module's CKR_HOST_MEMORY, or one of the child's own) in a child
// that holds more than half its bound is the bound's doing: reading a card takes a small part of it.
bool reachedMemoryLimit(const std::string& failure) {
    if (!memoryLimit || failure.find(card::pkcs11ErrorText(CKR_HOST_MEMORY)) == std::string::npos) return false;
    const std::optional<std::uint64_t> used = memoryInUse();
    return used && *used > *memoryLimit / 2;
}

Outcome attempt(const Work& make) {
    try {
        Outcome outcome = make();
        if (outcome.failure && reachedMemoryLimit(*outcome.failure)) return Outcome::failed(memoryLimitMessage());
        return outcome;
    } catch (const std::bad_alloc&) {
        // The child's own allocation failed, beyond what the read itself catches (the answer's text).
        return Outcome::failed(memoryLimit ? memoryLimitMessage()
                                           : "Error reading card data: " + card::pkcs11ErrorText(CKR_HOST_MEMORY));
    }
}

void boundMemory() {
    if (sanitized) return;
    const std::uint64_t bytes = memoryLimitMiB << 20;
    if (const auto failure = limitMemory(bytes)) {
        logging::error("Reader child: its memory could not be bounded", {{"err", *failure}});
        return;
    }
    memoryLimit = bytes;
}

void answer(FrameKind kind, std::uint32_t id, const Work& make) {
    const Outcome outcome = attempt(make);
    const std::string frame =
        outcome.failure ? encodeFrame(FrameKind::failure, id, *outcome.failure) : encodeFrame(kind, id, outcome.payload);
    logging::flush(logFlushLimit);
    std::lock_guard lock(writing);
    if (!writeChannel(frame.data(), frame.size())) endChild(0);  // the service is gone
}

// What answers a request, and with which kind; nothing for a request this child does not take.
struct Task {
    FrameKind answerKind;
    Work make;
};

std::optional<Task> taskFor(const FrameHeader& header, std::string payload, const ChildWork& work) {
    switch (header.kind) {
        case FrameKind::read:
            if (!payload.empty()) return std::nullopt;
            return Task{FrameKind::document, work.makeDocument};
        case FrameKind::slots:
            if (!payload.empty()) return std::nullopt;
            return Task{FrameKind::slotList, work.makeSlotList};
        case FrameKind::moduleReport:
            if (!payload.empty()) return std::nullopt;
            return Task{FrameKind::moduleReportDocument, work.makeModuleReport};
        case FrameKind::proofRead:
            return Task{FrameKind::proofDocument,
                        [make = work.makeProofDocument, request = std::move(payload)] { return make(request); }};
        default: return std::nullopt;
    }
}

// A request frame this child cannot take: the two sides disagree on the frames. Said, and the
// child ends with a status of its own; the service fails the reads it had.
[[noreturn]] void endOnMalformedFrame(const std::string& what) {
    logging::error("Reader child: malformed request frame", {{"err", what}});
    logging::flush(logFlushLimit);
    endChild(2);
}

}  // namespace

std::string memoryLimitMessage() {
    return "Card reading process reached its memory limit of " + std::to_string(memoryLimitMiB) +
           " MiB: " + card::pkcs11ErrorText(CKR_HOST_MEMORY);
}

void runReaderChild(ChildWork work) {
    takeChannel();
    // What a module prints goes nowhere: a log that nobody reads must never stall a read.
    if (const auto failure = logging::keepLogAside()) {
        logging::error("Reader child: a module's output could not be silenced", {{"err", *failure}});
    }
    boundMemory();  // before the first request loads the module
    for (;;) {
        HeaderBytes bytes;
        if (!readChannel(bytes.data(), bytes.size())) break;
        const auto header = decodeHeader(bytes);
        if (!header) endOnMalformedFrame("a header of no known kind, or of more than " + std::to_string(maxPayload) + " bytes");
        if (header->length > maxRequestPayload) {
            endOnMalformedFrame("a request of " + std::to_string(header->length) + " bytes, more than " +
                                std::to_string(maxRequestPayload));
        }
        std::string payload(header->length, '\0');
        if (!payload.empty() && !readChannel(payload.data(), payload.size())) break;
        std::optional<Task> task = taskFor(*header, std::move(payload), work);
        if (!task) {
            endOnMalformedFrame("kind " + std::to_string(static_cast<std::uint32_t>(header->kind)) + " with " +
                                std::to_string(header->length) + " bytes is no request");
        }
        try {
            std::thread(answer, task->answerKind, header->id, std::move(task->make)).detach();
        } catch (const std::system_error&) {
            answer(task->answerKind, header->id, task->make);  // no thread to be had: this one runs before the next
        }
    }
    // The channel closed (the service ended it, or ended): reads still running have nobody to answer.
    endChild(0);
}

}  // namespace quillane::reader
