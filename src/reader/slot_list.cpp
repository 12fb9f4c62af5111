#include "reader/slot_list.h"

#include <charconv>

namespace quillane::reader {
namespace {

constexpr std::string_view okLine = "ok\n";

}  // namespace

std::string encodeSlotList(const std::vector<ReaderState>& readers) {
    std::string payload(okLine);
    for (const ReaderState& reader : readers) {
        payload += std::to_string(reader.slot);
        payload += reader.card ? " 1\n" : " 0\n";
    }
    return payload;
}

std::optional<std::vector<ReaderState>> decodeSlotList(std::string_view payload) {
    if (!payload.starts_with(okLine)) return std::nullopt;
    payload.remove_prefix(okLine.size());
    std::vector<ReaderState> readers;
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
        readers.push_back(reader);
    }
    return readers;
}

}  // namespace quillane::reader
