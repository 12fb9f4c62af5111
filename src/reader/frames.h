#pragma once
// The frames between the service and its reader child, both ways over one channel: a 12-byte header
// (kind, request id, payload length; little-endian) and the payload. The service sends
// {read, id, nothing}, and the child answers {document, id, the result document}; or {slots, id,
// nothing}, answered by {slotList, id, the slot list (slot_list.h)}; or {proofRead, id, what the
// proof is asked for}, answered by {proofDocument, id, the document}. Any request may instead be
// answered by {failure, id, the message of why it has no answer}. A new kind of request is a new
// kind; each side refuses a kind it does not know.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillane::reader {

enum class FrameKind : std::uint32_t {
    read = 1,
    document = 2,
    slots = 3,
    slotList = 4,
    proofRead = 5,
    proofDocument = 6,
    failure = 7,
    moduleReport = 8,
    moduleReportDocument = 9,
};

// The request kind that an answer kind answers.
FrameKind requestKindOf(FrameKind answerKind);

struct FrameHeader {
    FrameKind kind;
    std::uint32_t id;
    std::uint32_t length;  // of the payload
};

inline constexpr std::size_t frameHeaderSize = 12;
// Far beyond any result document (36 fields of a card object each); the most a frame makes the
// other side hold.
inline constexpr std::uint32_t maxPayload = 64u << 20;
// The most a request carries: a proof's origin, which a request's header bounds, and its nonce.
inline constexpr std::uint32_t maxRequestPayload = 2u << 20;

// What the child makes of a request: the payload of the request's answer kind, or the message of
// why there is none (a failure frame).
struct Outcome {
    std::string payload;
    std::optional<std::string> failure;

    static Outcome failed(std::string message) { return {{}, std::move(message)}; }
};

using HeaderBytes = std::array<unsigned char, frameHeaderSize>;

// The whole frame: header and payload.
std::string encodeFrame(FrameKind kind, std::uint32_t id, std::string_view payload = {});

// The header, or nothing for a kind nobody knows or a length beyond maxPayload.
std::optional<FrameHeader> decodeHeader(const HeaderBytes& bytes);

}  // namespace quillane::reader
