#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "reader/child.h"
#include "text/system_message.h"

namespace quillane::reader {
namespace {

// The child's end of the service's overlapped pipe. Each transfer waits on an event of its own, so
// a read waiting for the next request never holds back the answer a read thread writes.
HANDLE channel = INVALID_HANDLE_VALUE;

bool transfer(bool reading, void* data, std::size_t size) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) return false;
    auto* bytes = static_cast<char*>(data);
    bool ok = true;
    while (ok && size > 0) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = done;
        const DWORD chunk = size > 1u << 30 ? 1u << 30 : static_cast<DWORD>(size);
        DWORD moved = 0;
        const BOOL started = reading ? ReadFile(channel, bytes, chunk, nullptr, &overlapped)
                                     : WriteFile(channel, bytes, chunk, nullptr, &overlapped);
        ok = (started || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(channel, &overlapped, &moved, TRUE) &&
             moved > 0;
        bytes += moved;
        size -= moved;
    }
    CloseHandle(done);
    return ok;
}

// Ends the process with the exception's code, as an unhandled exception would, but at once: no
// just-in-time debugger or error report is started to hold the child, and with it the reads it had,
// while the service waits on it.
LONG WINAPI endOnCrash(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void takeChannel() {
    // The job object the service put this process in ends it with the service.
    channel = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    // A module that crashes ends the child at once; the service starts a fresh one.
    SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endOnCrash);
}

bool readChannel(void* data, std::size_t size) { return transfer(true, data, size); }

bool writeChannel(const void* data, std::size_t size) { return transfer(false, const_cast<void*>(data), size); }

// A job of this process's own, nested in the one the service put it in (which holds the service
// too, and must not bound it): every process in it is bounded to bytes of committed memory.
std::optional<std::string> limitMemory(std::uint64_t bytes) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);  // held for the life of the process
    const auto failed = [job](const char* call) {
        const std::string message = std::string(call) + ": " + text::systemMessage(GetLastError());
        if (job != nullptr) CloseHandle(job);
        return message;
    };
    if (job == nullptr) return failed("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return failed("SetInformationJobObject");
    }
    if (!AssignProcessToJobObject(job, GetCurrentProcess())) return failed("AssignProcessToJobObject");
    return std::nullopt;
}

std::optional<std::uint64_t> memoryInUse() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        return std::nullopt;
    }
    return counters.PrivateUsage;
}

void endChild(int status) {
    // Not ExitProcess: no DLL of a module that hangs gets a detach call to hang in.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) Sleep(INFINITE);
}

}  // namespace quillane::reader
