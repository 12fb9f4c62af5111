#include "reader/slot_list.h"

#include <charconv>

namespace quillane::reader {
namespace {

constexpr std::string_view okLine = "ok\n";
constexpr std::string_view failedPrefix = "failed ";

}  // namespace

std::string encodeSlotList(const SlotList& list) {
    if (!list.failure.empty()) return std::string(failedPrefix) + list.failure;
    std::string payload(okLine);
    for (const ReaderState& reader : list.readers) {
        payload += std::to_string(reader.slot);
        payload += reader.card ? " 1\n" : " 0\n";
    }
    return payload;
}

bool isFailedSlotList(std::string_view payload) { return payload.starts_with(failedPrefix); }

std::optional<SlotList> decodeSlotList(std::string_view payload) {
    if (payload.starts_with(failedPrefix)) {
        SlotList failed{{}, std::string(payload.substr(failedPrefix.size()))};
        if (failed.failure.empty()) return std::nullopt;
        return failed;
    }
    if (!payload.starts_with(okLine)) return std::nullopt;
    payload.remove_prefix(okLine.size());
    SlotList list;
    while (!payload.empty()) {
        const std::size_t end = payload.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = payload.substr(0, end);
        payload.remove_prefix(end + 1);
        ReaderState reader;
        const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), reader.slot);
        const std::string_view flag(rest, static_cast<std::size_t>(line.data() + line.size() - rest));
        if (ec != std::errc() || (flag != " 0" && flag != " 1")) return std::nullopt;
        reader.card = flag == " 1";
        list.readers.push_back(reader);
    }
    return list;
}

}  // namespace quillane::reader
