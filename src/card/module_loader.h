#pragma once
// The platform's dynamic loader, reduced to what a card read needs from a PKCS#11 module.
#include "card/pkcs11.h"

#include <string>

namespace quillane::card {

// The file name under which the eID middleware installs its module on this platform; the loader
// resolves it along the platform's own search order.
const char* defaultModuleName();

// Loads the library at path (taken as it is, even when empty) and returns its exported
// C_GetFunctionList, or null when the library does not load or lacks that export. The library is
// never unloaded: loading it again hands back the same, already initialised module.
CK_C_GetFunctionList loadGetFunctionList(const std::string& path);

// Called right after a load failed: whether the process had no descriptor left to open the library
// with (too many connections open at once, say), in which case the library itself may be fine.
bool outOfDescriptors();

}  // namespace quillane::card
