#include <cerrno>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "card/module_loader.h"

namespace quillane::card {

const char* defaultModuleName() {
#ifdef __APPLE__
    return "libbeidpkcs11.dylib";
#else
    return "libbeidpkcs11.so.0";
#endif
}

CK_C_GetFunctionList loadGetFunctionList(const std::string& path) {
    // Local binding keeps the module's symbols from standing in for anyone else's.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
}

bool outOfDescriptors() {
    // dlopen leaves no reliable errno; a descriptor of our own tells.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

}  // namespace quillane::card
