/*
 * Turns a return value into its constant name by binary search, and into the message text that
 * ends in that name.
 */
#include "card/pkcs11_errors.h"

#include <cstdio>

#include "card/pkcs11_return_values.h"

namespace quillane::card {

std::string_view pkcs11ReturnValueName(unsigned long rv) {
    const auto& names = pkcs11::returnValueNames;
    // The search needs the table ascending by value; a value not listed lands on the next larger
    // entry or the end, hence the check after it.
    const auto found =
        std::lower_bound(names.begin(), names.end(), rv,
                         [](const pkcs11::NamedReturnValue& entry, unsigned long value) { return entry.value < value; });
    if (found == names.end() || found->value != rv) return {};
    return found->name;
}

std::string pkcs11ErrorText(unsigned long rv) {
    char code[32];
    // With a 64-bit long this takes at most 10 + 16 + 2 characters and a terminator, 29 of the 32
    // bytes.
    std::snprintf(code, sizeof code, "pkcs11: 0x%lX: ", rv);
    return std::string(code).append(pkcs11ReturnValueName(rv));
}

}  // namespace quillane::card
