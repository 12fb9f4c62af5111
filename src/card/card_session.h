#pragma once
// One complete read of the card through the middleware's PKCS#11 module, read-only, no login.
#include <string>

#include "document/eid_data.h"

namespace quillane {

// Loads the module named by modulePath(), reads the card's data and certificate objects and returns
// the record: success with the kept card fields, or failure with the reason. Never throws, never
// logs, never ends the process.
EIDData eid2dict();

// PYKCS11LIB when it is set, even to the empty string; otherwise the platform's default module name.
std::string modulePath();

// "pkcs11: 0x%X: %s" with the return value's constant name (empty for values outside the table).
std::string pkcs11ErrorText(unsigned long rv);

}  // namespace quillane
