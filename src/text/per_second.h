#pragma once
// Text that depends only on the current second, made once a second per thread: turning a moment
// into calendar fields and formatting them costs more than the rest of a short log line or answer.
#include <ctime>
#include <string>
#include <string_view>

namespace quillane::text {

// make(now) for this second; the view lasts until this thread's next call for another second.
template <std::string (*make)(std::time_t)>
std::string_view perSecond(std::time_t now) {
    thread_local std::time_t second = -1;  // before any moment the clock shows now
    thread_local std::string text;
    if (second != now) {
        text = make(now);
        second = now;
    }
    return text;
}

}  // namespace quillane::text
