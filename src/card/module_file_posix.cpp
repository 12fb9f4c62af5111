#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "card/module_file.h"

namespace quillane::card {

std::optional<std::string> missingFileError(const std::string& path) {
    struct stat status;
    // stat("") fails with ENOENT, so the empty path needs no case of its own.
    if (stat(path.c_str(), &status) == 0) return std::nullopt;
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) return std::nullopt;
    return "stat " + path + ": " + std::generic_category().message(error);
}

}  // namespace quillane::card
