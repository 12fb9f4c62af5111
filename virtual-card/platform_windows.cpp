/*
 * Reads the environment, appends text and creates marker files through Win32 calls, sharing file
 * access so that concurrent callers do not shut each other out.
 */
#include <windows.h>

#include "platform.h"

namespace quillane::virtualcard {

// The process environment, not the C runtime's copy: a host may set variables either way.
std::optional<std::string> environmentValue(const char* name) {
    // Without a buffer the call returns the size with the terminating null: 4 for "abc".
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::string value(size, '\0');
    const DWORD length = GetEnvironmentVariableA(name, value.data(), size);
    // On success the length leaves out the null, 3 for "abc". A length not below size means the
    // value grew between the two calls, and the result is then empty.
    value.resize(length < size ? length : 0);
    return value;
}

// FILE_APPEND_DATA alone makes each WriteFile an atomic append.
void appendToFile(const std::string& path, std::string_view text) {
    const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

void startSleeper(std::chrono::seconds) {}

bool claimMarker(const std::string& path) {
    // CREATE_NEW fails when the file exists, so the check and the creation are one step.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

}  // namespace quillane::virtualcard
