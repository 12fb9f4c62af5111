#include <windows.h>

#include "card/module_loader.h"

namespace quillane::card {

const char* defaultModuleName() { return "beidpkcs11.dll"; }

CK_C_GetFunctionList loadGetFunctionList(const std::string& path) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) return nullptr;
    FARPROC symbol = GetProcAddress(library, "C_GetFunctionList");
    // Through the generic function type, which the compiler accepts as a cast to any other.
    return reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void (*)()>(symbol));
}

bool outOfDescriptors() { return GetLastError() == ERROR_TOO_MANY_OPEN_FILES; }

}  // namespace quillane::card
