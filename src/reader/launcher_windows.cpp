#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "logging/logger.h"
#include "reader/child.h"
#include "reader/launcher.h"
#include "text/system_message.h"

namespace quillane::reader {
namespace {

std::string systemError(const char* call) { return std::string(call) + ": " + text::systemMessage(GetLastError()); }

// One job for every child of this service; closing its last handle, which happens when the service
// ends in any way, ends them. The service joins it itself, so that each child is in it from its first
// instruction: there is no moment in which the service could end and leave a child behind.
struct ChildrenJob {
    HANDLE job = nullptr;
    bool holdsService = false;
    std::string failure;  // why there is no such job: then no child is started
};

const ChildrenJob& childrenJob() {
    static const ChildrenJob made = [] {
        ChildrenJob made;
        made.job = CreateJobObjectW(nullptr, nullptr);
        if (made.job == nullptr) {
            made.failure = systemError("CreateJobObjectW");
            return made;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(made.job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            // A job that does not end its processes would only hide that children may outlive us.
            made.failure = systemError("SetInformationJobObject");
            CloseHandle(made.job);
            made.job = nullptr;
            return made;
        }
        // Not a failure: each child then joins the job while suspended, before it runs. Logged, as
        // the reason children start suspended should a later start fail.
        made.holdsService = AssignProcessToJobObject(made.job, GetCurrentProcess());
        if (!made.holdsService) {
            logging::info("Reader children join their job one by one", {{"err", systemError("AssignProcessToJobObject")}});
        }
        return made;
    }();
    return made;
}

std::wstring ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The two ends of a pipe of our own: the service's overlapped, the child's inheritable.
struct PipeEnds {
    Handle service, child;
};

PipeEnds makePipe(std::string& failure) {
    static std::atomic<unsigned> made{0};
    const std::wstring name = L"\\\\.\\pipe\\quillane-reader-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(made++) + L"-" + std::to_wstring(GetTickCount64());
    PipeEnds ends;
    ends.service.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16,
                                        1 << 16, 0, nullptr));
    if (ends.service.get() == INVALID_HANDLE_VALUE) {
        failure = systemError("CreateNamedPipeW");
        return {};
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ends.child.reset(
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (ends.child.get() == INVALID_HANDLE_VALUE) {
        failure = systemError("CreateFileW");
        return {};
    }
    return ends;
}

// An inheritable copy of the service's standard error, or nothing when it has none.
Handle inheritableStandardError() {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (error == nullptr || error == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return Handle(nullptr);
    }
    return Handle(copy);
}

}  // namespace

Launch launchReaderChild(const boost::asio::any_io_executor& executor) {
    const ChildrenJob& job = childrenJob();
    if (!job.failure.empty()) return {std::nullopt, job.failure};
    std::string failure;
    PipeEnds pipe = makePipe(failure);
    if (!pipe.service) return {std::nullopt, failure};
    const Handle error = inheritableStandardError();

    // Only the handles listed here are inherited, whatever else of the service is inheritable.
    std::vector<HANDLE> inherited{pipe.child.get()};
    if (error) inherited.push_back(error.get());
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> listBytes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return {std::nullopt, systemError("UpdateProcThreadAttribute")};
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = pipe.child.get();
    startup.StartupInfo.hStdOutput = error.get();
    startup.StartupInfo.hStdError = error.get();
    startup.lpAttributeList = list;

    const std::wstring path = ownPath();
    std::wstring commandLine =
        L"\"" + path + L"\" " + std::wstring(readerChildArgument, readerChildArgument + std::strlen(readerChildArgument));
    PROCESS_INFORMATION started{};
    // No console window, ever. Should the service be outside the job (it may already be in one that
    // allows no other, before Windows 8), the child is put in it while suspended.
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | (job.holdsService ? 0 : CREATE_SUSPENDED);
    const BOOL created = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &startup.StartupInfo, &started);
    const std::string createFailure = created ? std::string() : systemError("CreateProcessW");
    DeleteProcThreadAttributeList(list);
    if (!created) return {std::nullopt, createFailure};
    if (!job.holdsService) {
        // A child outside the job could outlive the service, and a child left suspended would hold
        // its reads until their deadline: either is a failed start, and the child is ended unrun.
        const char* failed = nullptr;
        if (!AssignProcessToJobObject(job.job, started.hProcess))
            failed = "AssignProcessToJobObject";
        else if (ResumeThread(started.hThread) == static_cast<DWORD>(-1))
            failed = "ResumeThread";
        if (failed != nullptr) {
            const std::string startFailure = systemError(failed);
            TerminateProcess(started.hProcess, 1);
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
            return {std::nullopt, startFailure};
        }
    }
    CloseHandle(started.hThread);
    ChildProcess child{Channel(executor, pipe.service.release()), reinterpret_cast<std::uintptr_t>(started.hProcess),
                       std::nullopt};
    HANDLE watched = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), started.hProcess, GetCurrentProcess(), &watched, SYNCHRONIZE, FALSE, 0)) {
        child.exited.emplace(executor, watched);
    }
    return {std::move(child), {}};
}

std::size_t unreadBytes(Channel& channel) {
    DWORD bytes = 0;
    return PeekNamedPipe(channel.native_handle(), nullptr, 0, nullptr, &bytes, nullptr) ? bytes : 0;
}

void watchExit(ExitWatch& watch, std::function<void(const boost::system::error_code&)> ended) {
    watch.async_wait(std::move(ended));
}

void killChild(std::uintptr_t process) { TerminateProcess(reinterpret_cast<HANDLE>(process), 1); }

std::optional<std::string> reapChild(std::uintptr_t process) {
    const HANDLE handle = reinterpret_cast<HANDLE>(process);
    if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    CloseHandle(handle);
    char text[32];
    std::snprintf(text, sizeof text, "exit code 0x%lX", static_cast<unsigned long>(code));
    return std::string(text);
}

}  // namespace quillane::reader
