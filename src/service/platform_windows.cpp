#include <windows.h>

#include "service/startup.h"

namespace quillane::service {

void preparePlatform() {
    // A DLL planted in the working directory must never be loaded by bare name.
    SetDllDirectoryA("");
    // A windowless service has nobody to click a system error box away (a module that is not a valid
    // image, a drive without a disk): the call fails with its error instead.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace quillane::service
