#pragma once
// Durations of the test-only settings: "300,5000,1000", whole positive milliseconds in decimal,
// separated by commas, nothing else (no blanks, no signs, no empty element).
#include <chrono>
#include <string_view>
#include <vector>

namespace quillane::text {

// The durations of such a list; empty when the text is not one.
std::vector<std::chrono::milliseconds> millisecondsList(std::string_view text);

// The list in the environment variable; empty when it is unset or not a list. A caller that wants a
// certain count checks it, and keeps its own values otherwise.
std::vector<std::chrono::milliseconds> millisecondsSetting(const char* variable);

}  // namespace quillane::text
