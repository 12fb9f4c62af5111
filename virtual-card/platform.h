#pragma once
// What the module needs from the platform: the environment, and appending whole lines to a file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillane::virtualcard {

// The variable's value, seen afresh on every call; nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

// Appends the text with one write in append mode, so lines of concurrent calls never mix.
// Failures are ignored: the log must never change what the module answers.
void appendToFile(const std::string& path, std::string_view text);

// Forks a process that sleeps that long and ends, holding every descriptor of this one, as a module
// that starts a helper does. A raw fork, unseen by the C library's fork handlers. Nothing on Windows.
void startSleeper(std::chrono::seconds sleep);

// Creates the file, failing when it exists already: true for the one caller, of any process, that
// made it.
bool claimMarker(const std::string& path);

}  // namespace quillane::virtualcard
