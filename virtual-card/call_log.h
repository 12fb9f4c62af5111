#pragma once
// The call log: one line per call received, appended to the file that QUILLANE_VIRTUAL_CARD_LOG
// names (see README.md), so a test can see which calls a caller made and with what.
#include <string>
#include <string_view>

#include "card/pkcs11.h"

namespace quillane::virtualcard {

// One line of the call log: the function, its key arguments, then rv.
class CallRecord {
public:
    explicit CallRecord(std::string_view function) : line_(function) {}

    CallRecord& text(std::string_view key, std::string_view value);
    CallRecord& number(std::string_view key, CK_ULONG value) { return text(key, std::to_string(value)); }
    CallRecord& hex(std::string_view key, CK_ULONG value) { return text(key, hexText(value)); }
    CallRecord& pointer(std::string_view key, const void* value) { return text(key, value ? "set" : "null"); }

    // Adds rv, appends the line to the log (when there is one) and returns rv.
    CK_RV finish(CK_RV rv);

    static std::string hexText(CK_ULONG value);  // "0x1A"

private:
    std::string line_;
};

// The attributes of a template described one by one and joined with commas; "-" for none.
std::string joined(const CK_ATTRIBUTE* attributes, CK_ULONG count, auto&& describe) {
    std::string text;
    for (CK_ULONG i = 0; i < count; ++i) text += (i ? "," : "") + describe(attributes[i]);
    return count ? text : "-";
}

}  // namespace quillane::virtualcard
