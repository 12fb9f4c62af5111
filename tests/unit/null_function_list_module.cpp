// A module that exports C_GetFunctionList but hands back no list, as a broken middleware might.
#include <p11-kit/pkcs11.h>

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = nullptr;
    return CKR_OK;
}
