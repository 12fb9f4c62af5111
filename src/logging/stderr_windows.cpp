#include "logging/stderr.h"

#include <windows.h>

#include "text/system_message.h"

namespace quillane::logging {
namespace {

HANDLE logHandle = nullptr;  // the copy keepLogAside made of standard error; nothing before

HANDLE logTarget() { return logHandle != nullptr ? logHandle : GetStdHandle(STD_ERROR_HANDLE); }

}  // namespace

std::optional<std::string> keepLogAside() {
    const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
    if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), standardError, GetCurrentProcess(), &logHandle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return text::systemMessage(GetLastError());
    }
    const HANDLE nothing =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (nothing == INVALID_HANDLE_VALUE) return text::systemMessage(GetLastError());
    // A module's C runtime takes its standard streams from these when it loads.
    SetStdHandle(STD_OUTPUT_HANDLE, nothing);
    SetStdHandle(STD_ERROR_HANDLE, nothing);
    return std::nullopt;
}

std::optional<std::string> writeStandardError(std::string_view text) {
    // A windowless process started without redirection has no standard error handle at all.
    const HANDLE handle = logTarget();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return text::systemMessage(ERROR_INVALID_HANDLE);
    while (!text.empty()) {
        const DWORD chunk = text.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return text::systemMessage(GetLastError());
        if (written == 0) return text::systemMessage(ERROR_WRITE_FAULT);
        text.remove_prefix(written);
    }
    return std::nullopt;
}

bool standardErrorNeverStalls() {
    const HANDLE handle = logTarget();
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

void runInForkChildren(void (*)()) {}

}  // namespace quillane::logging
