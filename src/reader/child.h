#pragma once
// The reader child: the service's own executable, started with readerChildArgument. It takes its
// channel to the service from its standard input, answers every read request there with what
// makeDocument makes, every proof read with what makeProofDocument makes of the request's payload,
// every look at the slots with what makeSlotList makes, and every module report with what
// makeModuleReport makes (each on a thread of its own, so they
// run side by side): the answer's payload, or a failure frame with the message. It exits when the
// channel closes (status 0). A request frame it cannot take is logged, and the child exits with
// status 2. The module is loaded in this process only.
//
// Before any request, the child bounds its own memory to memoryLimitMiB (address space on Linux,
// committed memory on Windows), so that a module that leaks or hoards cannot take the machine's. A
// request that fails once the child holds more than half of it, for want of memory, fails with
// memoryLimitMessage(), on which the service ends the child: the next read starts a fresh one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reader/frames.h"

namespace quillane::reader {

inline constexpr const char* readerChildArgument = "--reader-child";

struct ChildWork {
    Outcome (*makeDocument)();
    Outcome (*makeSlotList)();
    Outcome (*makeProofDocument)(std::string_view request);
    Outcome (*makeModuleReport)();
};

[[noreturn]] void runReaderChild(ChildWork work);

// Far above what the real middleware takes (pcsclite, its threads and their stacks: 140 MiB of address
// space for a read, 216 MiB for two at once), far below what a machine can give.
inline constexpr std::uint64_t memoryLimitMiB = 1024;

// "Card reading process reached its memory limit of 1024 MiB: pkcs11: 0x2: CKR_HOST_MEMORY"
std::string memoryLimitMessage();

// The platform's part (child_posix.cpp, child_windows.cpp).
// Takes the channel from standard input. On Linux, the child is also killed when the service ends; on
// Windows, a crash ends it at once, with no debugger or error report started.
void takeChannel();
// Whole reads and writes on the channel; false once it is closed or broken.
bool readChannel(void* data, std::size_t size);
bool writeChannel(const void* data, std::size_t size);
// Ends the process at once, whatever its other threads are doing inside the module.
[[noreturn]] void endChild(int status);
// Bounds the memory of this process, and of all it loads, to bytes: nothing, or why it could not.
std::optional<std::string> limitMemory(std::uint64_t bytes);
// The memory this process holds in the measure limitMemory bounds (bytes); nothing when unknown.
std::optional<std::uint64_t> memoryInUse();

}  // namespace quillane::reader
