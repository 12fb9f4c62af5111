#include "call_log.h"

#include <cstdio>
#include <mutex>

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
    if (path && !path->empty()) {
        // One append at a time: Wine's append mode seeks to the end and then writes, so two threads
        // appending at once can write over each other's line.
        static std::mutex appending;
        const std::lock_guard lock(appending);
        appendToFile(*path, line_ + "\n");
    }
    return rv;
}

std::string CallRecord::hexText(CK_ULONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

}  // namespace quillane::virtualcard
