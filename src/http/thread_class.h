#pragma once
// How the system schedules the calling thread, where it offers a choice.

namespace quillane::http {

// Asks the system to let the calling thread, once woken, wait for the running thread to block
// instead of preempting it at once, at the same priority (Linux's SCHED_BATCH); elsewhere nothing.
// For the workers: one woken by its client's bytes then no longer interrupts another in the middle
// of a request, possibly while that one holds the logger's lock, which under load costs context
// switches and CPU for nothing. Best effort: a refusal leaves the thread as it was.
void preferRunningToCompletion();

}  // namespace quillane::http
