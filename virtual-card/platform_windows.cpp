#include <windows.h>

#include <p11-kit/pkcs11.h>

#include <cstddef>

#include "platform.h"

namespace quillane::virtualcard {

// Cryptoki on Windows: a 4-byte CK_ULONG and 1-byte packing (pkcs11.h pushes it itself on _WIN32),
// the layout every caller on this platform hands us.
static_assert(sizeof(CK_ULONG) == 4);
static_assert(sizeof(CK_ATTRIBUTE) == 4 + sizeof(void*) + 4);
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 4 * sizeof(void*) + 4 + sizeof(void*));
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == sizeof(CK_VERSION));

// The process environment, not the C runtime's copy: a host may set variables either way.
std::optional<std::string> environmentValue(const char* name) {
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::string value(size, '\0');
    const DWORD length = GetEnvironmentVariableA(name, value.data(), size);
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

}  // namespace quillane::virtualcard
