#include "reader/child.h"

#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "reader/frames.h"

namespace quillane::reader {
namespace {

std::mutex writing;  // one frame at a time on the channel

void answer(std::uint32_t id, std::string (*makeDocument)()) {
    const std::string frame = encodeFrame(FrameKind::document, id, makeDocument());
    std::lock_guard lock(writing);
    if (!writeChannel(frame.data(), frame.size())) endChild(0);  // the service is gone
}

}  // namespace

void runReaderChild(std::string (*makeDocument)()) {
    takeChannel();
    for (;;) {
        HeaderBytes bytes;
        if (!readChannel(bytes.data(), bytes.size())) break;
        const auto header = decodeHeader(bytes);
        if (!header || header->kind != FrameKind::read || header->length != 0) break;
        try {
            std::thread(answer, header->id, makeDocument).detach();
        } catch (const std::system_error&) {
            answer(header->id, makeDocument);  // no thread to be had: this read runs before the next
        }
    }
    // The channel closed (the service ended it, or ended): reads still running have nobody to answer.
    endChild(0);
}

}  // namespace quillane::reader
