#include "call_log.h"

#include <cstdio>

#include "platform.h"

namespace quillane::virtualcard {

namespace {
constexpr const char* logVariable = "QUILLANE_VIRTUAL_CARD_LOG";
}  // namespace

CallRecord& CallRecord::text(std::string_view key, std::string_view value) {
    line_.append(" ").append(key).append("=").append(value);
    return *this;
}

CK_RV CallRecord::finish(CK_RV rv) {
    hex("rv", rv);
    const auto path = environmentValue(logVariable);
    if (path && !path->empty()) appendToFile(*path, line_ + "\n");
    return rv;
}

std::string CallRecord::hexText(CK_ULONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

}  // namespace quillane::virtualcard
