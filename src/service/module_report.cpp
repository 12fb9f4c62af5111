/*
 * Turns one inspection of the PKCS#11 module into the "module" and "readers" members of the
 * diagnostics report. The small builders each make one piece, from return values and flags up to
 * tokens and slots, and moduleReport puts them together. A value the inspection did not supply
 * becomes null, which keeps it apart from a call that returned an error. The encoded result leaves
 * as a reader::Outcome, the same type that carries a read's document.
 */
#include "service/module_report.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "card/module_info.h"
#include "card/pkcs11.h"
#include "card/pkcs11_errors.h"

namespace quillane::service {
namespace {

// A return value by its name, or in hexadecimal when it has none.
Report returnValue(unsigned long rv) {
    const std::string_view name = card::pkcs11ReturnValueName(rv);
    if (!name.empty()) return Report::text(std::string(name));
    // Room for "0x", the 16 digits of a 64-bit value and the terminating zero. An unnamed
    // 2147483649 would read "0x80000001".
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%lX", rv);
    return Report::text(hex);
}

Report version(const card::VersionNumber& number) {
    return Report::text(std::to_string(number.major) + "." + std::to_string(number.minor));
}

// One row of a flag table; the order of the rows is the order of the names in the report.
struct FlagName {
    unsigned long bit;
    const char* name;
};

// Slots and tokens need separate tables because PKCS#11 uses the same bits for both: bit 1 is
// CKF_TOKEN_PRESENT on a slot but CKF_RNG on a token.
constexpr std::array<FlagName, 3> slotFlags{{
    {CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
    {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
    {CKF_HW_SLOT, "CKF_HW_SLOT"},
}};

constexpr std::array<FlagName, 18> tokenFlags{{
    {CKF_RNG, "CKF_RNG"},
    {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED"},
    {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED"},
    {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED"},
    {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED"},
    {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS"},
    {CKF_TOKEN_INITIALIZED, "CKF_TOKEN_INITIALIZED"},
    {CKF_SECONDARY_AUTHENTICATION, "CKF_SECONDARY_AUTHENTICATION"},
    {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"},
    {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
    {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
    {CKF_USER_PIN_TO_BE_CHANGED, "CKF_USER_PIN_TO_BE_CHANGED"},
    {CKF_SO_PIN_COUNT_LOW, "CKF_SO_PIN_COUNT_LOW"},
    {CKF_SO_PIN_FINAL_TRY, "CKF_SO_PIN_FINAL_TRY"},
    {CKF_SO_PIN_LOCKED, "CKF_SO_PIN_LOCKED"},
    {CKF_SO_PIN_TO_BE_CHANGED, "CKF_SO_PIN_TO_BE_CHANGED"},
}};

// The flags set, by name; bits without a name in hexadecimal.
template <std::size_t N>
Report flagList(unsigned long flags, const std::array<FlagName, N>& names) {
    // Each named bit is cleared from the local copy of the flags, so what remains after the loop
    // has no name in the table. With slotFlags, 0x15 gives CKF_TOKEN_PRESENT, CKF_HW_SLOT and
    // "0x10"; zero gives an empty list.
    Report list = Report::list();
    for (const FlagName& flag : names) {
        if (flags & flag.bit) {
            list.append(Report::text(flag.name));
            flags &= ~flag.bit;
        }
    }
    if (flags != 0) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%lX", flags);
        list.append(Report::text(hex));
    }
    return list;
}

Report libraryReport(const card::ModuleInfo& info) {
    if (!info.library) return Report::null();
    return Report::object()
        .add("cryptokiVersion", version(info.library->cryptokiVersion))
        .add("manufacturer", Report::text(info.library->manufacturer))
        .add("description", Report::text(info.library->description))
        .add("libraryVersion", version(info.library->libraryVersion));
}

// Only the model, manufacturer and flags are passed on; a field added here must not point to the
// card holder.
Report tokenReport(const card::SlotInfo& slot) {
    if (!slot.token) return Report::null();
    return Report::object()
        .add("model", Report::text(slot.token->model))
        .add("manufacturer", Report::text(slot.token->manufacturer))
        .add("flags", flagList(slot.token->flags, tokenFlags));
}

Report slotReport(const card::SlotInfo& slot) {
    Report report = Report::object();
    report.add("slot", Report::number(static_cast<std::int64_t>(slot.id)));
    report.add("slotInfoResult", returnValue(slot.infoResult));
    report.add("description", Report::text(slot.description));
    report.add("manufacturer", Report::text(slot.manufacturer));
    report.add("flags", flagList(slot.flags, slotFlags));
    report.add("tokenPresent", Report::boolean(slot.tokenPresent));
    // The result and the token are separate members, so a failed token query can show its error
    // code beside a null token.
    report.add("tokenInfoResult", slot.tokenResult ? returnValue(*slot.tokenResult) : Report::null());
    report.add("token", tokenReport(slot));
    return report;
}

}  // namespace

// Inspects the module once, so both members describe the same moment. Without slots, "readers" is
// an empty list, not null.
Report moduleReport() {
    const card::ModuleInfo info = card::inspectModule();
    Report module = Report::object();
    module.add("loads", Report::boolean(info.loaded));
    module.add("initializeResult", info.initializeResult ? returnValue(*info.initializeResult) : Report::null());
    module.add("getInfoResult", info.infoResult ? returnValue(*info.infoResult) : Report::null());
    module.add("library", libraryReport(info));
    module.add("slotListResult", info.slotListResult ? returnValue(*info.slotListResult) : Report::null());
    Report readers = Report::list();
    for (const card::SlotInfo& slot : info.slots) readers.append(slotReport(slot));
    return Report::object().add("module", std::move(module)).add("readers", std::move(readers));
}

// The failure part stays empty even when the module does not load: that is a finding inside the
// report, not a failure to make it.
reader::Outcome encodedModuleReport() { return {encodeReport(moduleReport()), {}}; }

}  // namespace quillane::service
