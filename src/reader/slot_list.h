#pragma once
// What the reader child answers to a look at the slots: every reader (slot) the module lists and
// whether it holds a card, or why the look failed. Its payload on the channel is text: "ok" and one
// line "<slot> <0|1>" per reader; a failed look is a failure frame (frames.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::reader {

struct ReaderState {
    std::uint64_t slot = 0;
    bool card = false;
    bool operator==(const ReaderState&) const = default;
};

struct SlotList {
    std::vector<ReaderState> readers;  // in the module's order
    std::string failure;               // empty when the look succeeded
};

std::string encodeSlotList(const std::vector<ReaderState>& readers);
// The readers, or nothing for a payload of another form.
std::optional<std::vector<ReaderState>> decodeSlotList(std::string_view payload);

}  // namespace quillane::reader
