#include <windows.h>

#include "card/file_status.h"

namespace quillane {
namespace {

std::string systemMessage(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  error, 0, text, sizeof text, nullptr);
    // System messages end in a line end, some in a blank before it.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    if (length == 0) return "error " + std::to_string(error);
    return std::string(text, length);
}

bool meansMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH;
}

}  // namespace

std::optional<std::string> missingFileError(const std::string& path) {
    DWORD error = ERROR_PATH_NOT_FOUND;  // what the empty path counts as
    if (!path.empty()) {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return std::nullopt;
        error = GetLastError();
    }
    if (!meansMissing(error)) return std::nullopt;
    return "GetFileAttributes " + path + ": " + systemMessage(error);
}

}  // namespace quillane
