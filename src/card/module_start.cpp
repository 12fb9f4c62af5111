#include "card/module_start.h"

#include <mutex>

#include "card/module_loader.h"

namespace quillane::card {
namespace {

// Modules are not safe against two threads in their very first C_Initialize (SoftHSM2 crashes), so
// loading and initialising are serialised; everything after runs in parallel.
std::mutex moduleStartMutex;

// Every entry of the function list the read calls; a list with a gap is no list to use.
bool hasEveryEntryRead(const CK_FUNCTION_LIST& p11) {
    return p11.C_Initialize && p11.C_GetSlotList && p11.C_OpenSession && p11.C_FindObjectsInit && p11.C_FindObjects &&
           p11.C_FindObjectsFinal && p11.C_GetAttributeValue && p11.C_CloseSession;
}

}  // namespace

ModuleStart loadAndInitialise(const std::string& path) {
    std::lock_guard lock(moduleStartMutex);
    CK_FUNCTION_LIST_PTR functions = nullptr;
    const CK_C_GetFunctionList getFunctionList = loadGetFunctionList(path);
    if (getFunctionList == nullptr && outOfDescriptors()) return {nullptr, ReadFailureKind::outOfDescriptors, std::nullopt};
    if (getFunctionList != nullptr) getFunctionList(&functions);  // only the list it leaves behind counts
    if (functions == nullptr || !hasEveryEntryRead(*functions)) return {nullptr, ReadFailureKind::moduleNotLoaded, std::nullopt};

    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    const CK_RV rv = functions->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return {nullptr, ReadFailureKind::initializeFailed, rv};
    return {functions, std::nullopt, rv};
}

}  // namespace quillane::card
