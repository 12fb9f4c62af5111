#pragma once
// The system's own text for an error code.
#include <string>

namespace quillane::text {

#ifdef _WIN32
// FormatMessage's text for a Windows error code (GetLastError), without the line end and blank
// that system messages end in; "error <code>" when the system has no text for it.
std::string systemMessage(unsigned long code);
#endif

}  // namespace quillane::text
