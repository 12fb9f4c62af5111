/*
 * Decides whether a path is missing by asking Windows for its attributes and sorting the error
 * code, so that only the not-found codes yield a text.
 */
#include <windows.h>

#include "card/module_file.h"
#include "text/system_message.h"

namespace quillane::card {
namespace {

bool meansMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH;
}

}  // namespace

std::optional<std::string> missingFileError(const std::string& path) {
    DWORD error = ERROR_PATH_NOT_FOUND;  // what the empty path counts as
    if (!path.empty()) {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return std::nullopt;
        // Read before any other system call, which could overwrite the thread's last error.
        error = GetLastError();
    }
    if (!meansMissing(error)) return std::nullopt;
    return "GetFileAttributes " + path + ": " + text::systemMessage(error);
}

}  // namespace quillane::card
