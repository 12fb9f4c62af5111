#pragma once
// Request-path rules of the router: cleaning in the escaped form, and segment-wise decoding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::http {

// Collapses repeated slashes and resolves "." and ".." segments; a trailing slash survives and the
// result always starts with "/". Works on the percent-escaped form, so "%2e" is not a dot.
std::string cleanPath(std::string_view path);

// Splits an absolute path into its segments, each percent-decoded: "/a/b%20c/" gives "a", "b c", "".
// Nothing when an escape is malformed.
std::optional<std::vector<std::string>> decodeSegments(std::string_view path);

}  // namespace quillane::http
