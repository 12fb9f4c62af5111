/*
 * Changes the calling thread's scheduling policy, pid 0 meaning itself.
 */
#include <sched.h>

#include "http/thread_class.h"

namespace quillane::http {

void preferRunningToCompletion() {
#ifdef SCHED_BATCH
    // SCHED_BATCH accepts only priority zero.
    sched_param parameters{};
    sched_setscheduler(0, SCHED_BATCH, &parameters);
#endif
}

}  // namespace quillane::http
