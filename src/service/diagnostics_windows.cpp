/*
 * Gathers what Windows can tell the diagnostics report and writes the report's text to a handle or
 * a console. The version comes from ntdll at run time, and the log's place from the kind of handle
 * behind standard error. A probe that fails gives an empty or more general text instead of
 * stopping the report.
 */
#include <windows.h>

#include <string>

#include "service/diagnostics.h"

namespace quillane::service {
namespace {

// GetVersionEx answers as the program's manifest allows; ntdll's RtlGetVersion tells the truth.
std::string windowsVersion() {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    // ntdll is loaded in every Windows process, so its handle is looked up without taking a
    // reference that would need freeing.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get =
        ntdll ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
    OSVERSIONINFOW info{};
    // The call requires the structure's size to be set first. It returns 0 on success; 10, 0 and
    // 19045 then give "10.0.19045".
    info.dwOSVersionInfoSize = sizeof info;
    if (!get || get(&info) != 0) return {};
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

// Converts UTF-16 to UTF-8 in two calls: the first asks for the size in bytes, the second fills
// the string. As the length is explicit, no terminating zero is counted; a failed first call gives
// an empty string.
std::string narrow(const wchar_t* text, int length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string standardErrorTarget() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "nowhere: the service has no standard error";
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: {
            wchar_t path[MAX_PATH * 4];
            // On success the length excludes the terminating zero; when the buffer is too small,
            // it is the size needed. A result of 1040 or more therefore means that no path was
            // stored.
            const DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
            if (length == 0 || length >= MAX_PATH * 4) return "standard error: a file";
            return "standard error: " + narrow(path, static_cast<int>(length));
        }
        case FILE_TYPE_PIPE: return "standard error: a pipe";
        case FILE_TYPE_CHAR: return "standard error: a console";
        default: return "standard error";
    }
}

// WriteFile counts in a DWORD, so a longer text goes out in several chunks. A write of zero bytes
// counts as failure, or the loop could run forever.
bool writeAll(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
        const DWORD chunk = text.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return false;
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

PlatformFacts platformFacts() { return {"Windows", windowsVersion(), {}, standardErrorTarget()}; }

std::optional<PcscState> pcscState() { return std::nullopt; }

bool writeStandardOutput(std::string_view text) {
    // A graphical-subsystem program run from a command prompt has a standard output only when it was
    // redirected; otherwise the text goes to the prompt's console.
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
        handle = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        // The text is UTF-8, so the console is told to read it as such; a redirected handle gets
        // the bytes as they are.
        SetConsoleOutputCP(CP_UTF8);
    }
    return writeAll(handle, text);
}

}  // namespace quillane::service
