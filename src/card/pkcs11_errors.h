#pragma once
// PKCS#11 return values as failure messages print them.
#include <string>
#include <string_view>

namespace quillane::card {

// The constant name ("CKR_DEVICE_ERROR") of one of the 88 named return values (see
// pkcs11_return_values.h); empty for any other value, including codes of later revisions and vendor
// codes above CKR_VENDOR_DEFINED.
std::string_view pkcs11ReturnValueName(unsigned long rv);

// "pkcs11: 0x%X: %s": the value in upper-case hexadecimal without leading zeros, then its name
// (nothing for values outside the table, so the text then ends in a colon and a blank).
std::string pkcs11ErrorText(unsigned long rv);

}  // namespace quillane::card
