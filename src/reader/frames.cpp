/*
 * Turns frames into bytes and header bytes back into checked fields, keeping no state, so threads
 * can call it side by side. The words encodeFrame appends in order are those decodeHeader picks
 * out at offsets 0, 4 and 8.
 */
#include "reader/frames.h"

namespace quillane::reader {
namespace {

// Shifting rather than copying memory fixes the byte order on any host: 258 goes out as 02 01 00
// 00.
void putWord(std::string& out, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xFF);
}

std::uint32_t wordAt(const HeaderBytes& bytes, std::size_t at) {
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = (word << 8) | bytes[at + i];
    return word;
}

}  // namespace

std::string encodeFrame(FrameKind kind, std::uint32_t id, std::string_view payload) {
    std::string frame;
    frame.reserve(frameHeaderSize + payload.size());
    putWord(frame, static_cast<std::uint32_t>(kind));
    putWord(frame, id);
    putWord(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

// A failure also lands in the default and gives read, though it may answer any request.
FrameKind requestKindOf(FrameKind answerKind) {
    switch (answerKind) {
        case FrameKind::slotList: return FrameKind::slots;
        case FrameKind::proofDocument: return FrameKind::proofRead;
        case FrameKind::moduleReportDocument: return FrameKind::moduleReport;
        default: return FrameKind::read;
    }
}

std::optional<FrameHeader> decodeHeader(const HeaderBytes& bytes) {
    const std::uint32_t kind = wordAt(bytes, 0);
    const std::uint32_t length = wordAt(bytes, 8);
    // One range test suffices only while the kinds are numbered without gaps; a kind added after
    // the last must move the upper bound.
    if (kind < static_cast<std::uint32_t>(FrameKind::read) ||
        kind > static_cast<std::uint32_t>(FrameKind::moduleReportDocument)) {
        return std::nullopt;
    }
    if (length > maxPayload) return std::nullopt;
    return FrameHeader{static_cast<FrameKind>(kind), wordAt(bytes, 4), length};
}

}  // namespace quillane::reader
