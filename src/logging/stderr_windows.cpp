#include "logging/stderr.h"

#include <windows.h>

namespace quillane::logging {

namespace {

std::string errorText(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length ? std::string(buffer, length) : "error " + std::to_string(code);
    LocalFree(buffer);
    // System messages end in a line end, some in a blank before it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::optional<std::string> writeStandardError(std::string_view text) {
    // A windowless process started without redirection has no standard error handle at all.
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return errorText(ERROR_INVALID_HANDLE);
    while (!text.empty()) {
        const DWORD chunk = text.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return errorText(GetLastError());
        if (written == 0) return errorText(ERROR_WRITE_FAULT);
        text.remove_prefix(written);
    }
    return std::nullopt;
}

}  // namespace quillane::logging
