#include "reader/child.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/logger.h"
#include "reader/frames.h"

namespace quillane::reader {
namespace {

std::mutex writing;  // one frame at a time on the channel

// The child's log lines about a request are written before its answer leaves, so that they come
// before the service's lines about the answer; bounded, for a standard error that takes nothing.
constexpr std::chrono::milliseconds logFlushLimit{1000};

void answer(FrameKind kind, std::uint32_t id, std::string (*make)()) {
    const std::string frame = encodeFrame(kind, id, make());
    logging::flush(logFlushLimit);
    std::lock_guard lock(writing);
    if (!writeChannel(frame.data(), frame.size())) endChild(0);  // the service is gone
}

}  // namespace

void runReaderChild(ChildWork work) {
    takeChannel();
    for (;;) {
        HeaderBytes bytes;
        if (!readChannel(bytes.data(), bytes.size())) break;
        const auto header = decodeHeader(bytes);
        if (!header || header->length != 0) break;
        const bool isRead = header->kind == FrameKind::read;
        if (!isRead && header->kind != FrameKind::slots) break;
        const FrameKind kind = isRead ? FrameKind::document : FrameKind::slotList;
        std::string (*const make)() = isRead ? work.makeDocument : work.makeSlotList;
        try {
            std::thread(answer, kind, header->id, make).detach();
        } catch (const std::system_error&) {
            answer(kind, header->id, make);  // no thread to be had: this one runs before the next
        }
    }
    // The channel closed (the service ended it, or ended): reads still running have nobody to answer.
    endChild(0);
}

}  // namespace quillane::reader
