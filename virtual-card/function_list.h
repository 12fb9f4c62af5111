#pragma once
// The function list the module hands out: every entry point, or the description's gaps left null.
#include <string_view>

#include "card/pkcs11.h"

namespace quillane::virtualcard {

// C_GetFunctionList: the full list, or one whose entries the description's null-entry lines name are
// null.
CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Whether a null-entry line may name this function.
bool canBeLeftOut(std::string_view function);

}  // namespace quillane::virtualcard
