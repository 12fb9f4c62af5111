#include <windows.h>

#include "service/startup.h"

namespace quillane {

void preparePlatform() {
    // A DLL planted in the working directory must never be loaded by bare name.
    SetDllDirectoryA("");
}

}  // namespace quillane
