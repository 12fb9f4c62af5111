#pragma once
// Loading and initialising the module, as every call into it begins: serialised, never undone.
#include <optional>
#include <string>

#include "card/card_session.h"
#include "card/pkcs11.h"

namespace quillane::card {

// The module's function list, loaded and initialised; or where that stopped (moduleNotLoaded,
// outOfDescriptors or initializeFailed). Nothing to free, and by design nothing that finalises or
// unloads the module.
struct ModuleStart {
    CK_FUNCTION_LIST_PTR functions = nullptr;
    std::optional<ReadFailureKind> failure;
    std::optional<CK_RV> initializeResult;  // C_Initialize's answer, once it was called
};

ModuleStart loadAndInitialise(const std::string& path);

}  // namespace quillane::card
