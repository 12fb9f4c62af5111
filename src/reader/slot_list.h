#pragma once
// What the reader child answers to a look at the slots: every reader (slot) the module lists and
// whether it holds a card, or why the look failed. Its payload on the channel is text: "ok" and one
// line "<slot> <0|1>" per reader, or "failed <message>".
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

std::string encodeSlotList(const SlotList& list);
// Whether the payload is that of a failed look.
bool isFailedSlotList(std::string_view payload);
// The list, or nothing for a payload that is neither form.
std::optional<SlotList> decodeSlotList(std::string_view payload);

}  // namespace quillane::reader
