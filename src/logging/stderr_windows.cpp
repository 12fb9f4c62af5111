#include "logging/stderr.h"

#include <windows.h>

#include "text/system_message.h"

namespace quillane::logging {

std::optional<std::string> writeStandardError(std::string_view text) {
    // A windowless process started without redirection has no standard error handle at all.
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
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
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

void runInForkChildren(void (*)()) {}

}  // namespace quillane::logging
