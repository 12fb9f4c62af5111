#pragma once
// Whether a module file exists, asked of the file system directly (not along the loader's search
// order), to tell a missing module from one that failed.
#include <optional>
#include <string>

namespace quillane::card {

// The system's error text when nothing exists at path, taken literally and relative to the working
// directory: file not found, a missing or non-directory component on the way, a network path not
// found; an empty path counts as not existing. Nothing for every other outcome, including a file that
// exists and one that cannot be looked at (access refused and the like).
std::optional<std::string> missingFileError(const std::string& path);

}  // namespace quillane::card
