#pragma once
// Names of PKCS#11 return values, for failure messages.
#include <string_view>

namespace quillane {

// The constant name ("CKR_DEVICE_ERROR") of one of the 88 return values that PKCS#11 v2.40 names from
// CKR_OK through CKR_NEXT_OTP, plus CKR_FUNCTION_REJECTED and CKR_VENDOR_DEFINED; empty for any other
// value, including codes of later revisions and vendor codes above CKR_VENDOR_DEFINED.
std::string_view pkcs11ReturnValueName(unsigned long rv);

}  // namespace quillane
