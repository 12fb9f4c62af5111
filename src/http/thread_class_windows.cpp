#include "http/thread_class.h"

namespace quillane::http {

// Windows has no such scheduling class: the thread stays as it is.
void preferRunningToCompletion() {}

}  // namespace quillane::http
