#include <windows.h>

#include <cstddef>

#include "card/module_loader.h"

namespace quillane {

// Cryptoki on Windows: a 4-byte CK_ULONG and 1-byte packing (pkcs11.h pushes it itself on _WIN32).
// A module built to that layout reads every structure we hand it at the offsets it expects.
static_assert(sizeof(CK_ULONG) == 4);
static_assert(sizeof(CK_ATTRIBUTE) == 4 + sizeof(void*) + 4);
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 4 * sizeof(void*) + 4 + sizeof(void*));
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == sizeof(CK_VERSION));

const char* defaultModuleName() { return "beidpkcs11.dll"; }

CK_C_GetFunctionList loadGetFunctionList(const std::string& path) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) return nullptr;
    FARPROC symbol = GetProcAddress(library, "C_GetFunctionList");
    // Through the generic function type, which the compiler accepts as a cast to any other.
    return reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void (*)()>(symbol));
}

}  // namespace quillane
