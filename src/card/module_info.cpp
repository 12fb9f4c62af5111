/*
 * Builds a support report by starting the module, then asking about the library, and then slot by
 * slot about readers and tokens. The answers and return values gather in one ModuleInfo, so a
 * question that fails leaves its field empty and the later ones still run. Nothing is asked unless
 * loadAndInitialise hands back a function list. Running out of memory while asking ends the report
 * early with what it holds by then.
 */
#include "card/module_info.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "card/module_start.h"
#include "card/pkcs11.h"

namespace quillane::card {
namespace {

// Far beyond any number of readers; the report stops listing there.
constexpr CK_ULONG maxSlotsListed = 256;

// A fixed-width text field of the standard: blank-padded, not terminated.
std::string paddedText(const unsigned char* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    // For an all-blank field the search gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased; "ABC" padded to 32 characters keeps its first 3.
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.find_first_not_of(' ') == std::string::npos) text.clear();
    return text;
}

template <std::size_t N>
std::string paddedText(const unsigned char (&field)[N]) {
    return paddedText(field, N);
}

VersionNumber versionOf(const CK_VERSION& version) { return {version.major, version.minor}; }

void askInfo(CK_FUNCTION_LIST& p11, ModuleInfo& info) {
    // loadAndInitialise does not check this entry, so a usable list may lack it; infoResult then
    // stays empty.
    if (!p11.C_GetInfo) return;
    CK_INFO answer{};
    const CK_RV rv = p11.C_GetInfo(&answer);
    info.infoResult = rv;
    if (rv != CKR_OK) return;
    info.library = LibraryInfo{versionOf(answer.cryptokiVersion), paddedText(answer.manufacturerID),
                               paddedText(answer.libraryDescription), versionOf(answer.libraryVersion)};
}

void askToken(CK_FUNCTION_LIST& p11, SlotInfo& slot) {
    if (!p11.C_GetTokenInfo) return;
    CK_TOKEN_INFO answer{};
    const CK_RV rv = p11.C_GetTokenInfo(slot.id, &answer);
    slot.tokenResult = rv;
    if (rv != CKR_OK) return;
    // The label and the serial number are left where they are: they may name the card or its holder.
    slot.token = TokenInfo{paddedText(answer.model), paddedText(answer.manufacturerID), answer.flags};
}

SlotInfo askSlot(CK_FUNCTION_LIST& p11, CK_SLOT_ID id) {
    SlotInfo slot;
    slot.id = id;
    if (!p11.C_GetSlotInfo) {
        // Set here because infoResult's default of 0 would read as success.
        slot.infoResult = CKR_FUNCTION_NOT_SUPPORTED;
        return slot;
    }
    CK_SLOT_INFO answer{};
    slot.infoResult = p11.C_GetSlotInfo(id, &answer);
    if (slot.infoResult != CKR_OK) return slot;
    slot.description = paddedText(answer.slotDescription);
    slot.manufacturer = paddedText(answer.manufacturerID);
    slot.flags = answer.flags;
    slot.tokenPresent = (answer.flags & CKF_TOKEN_PRESENT) != 0;
    if (slot.tokenPresent) askToken(p11, slot);
    return slot;
}

void askSlots(CK_FUNCTION_LIST& p11, ModuleInfo& info) {
    CK_ULONG count = 0;
    CK_RV rv = p11.C_GetSlotList(CK_FALSE, nullptr, &count);
    // At least 1, since a null array would turn the second call into another count query; at most
    // the listing limit, so a count of 1000 gives room for 256.
    std::vector<CK_SLOT_ID> slots(std::clamp<CK_ULONG>(count, 1, maxSlotsListed), 0);
    CK_ULONG room = slots.size();
    if (rv == CKR_OK) rv = p11.C_GetSlotList(CK_FALSE, slots.data(), &room);
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
        info.slotListResult = rv;
        return;
    }
    if (rv == CKR_BUFFER_TOO_SMALL) room = slots.size();
    // The smaller bound keeps the loop inside the array even if the module reports more slots than
    // it had room for.
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(room, slots.size()); ++i) info.slots.push_back(askSlot(p11, slots[i]));
}

}  // namespace

ModuleInfo inspectModule() {
    ModuleInfo info;
    info.path = modulePath();
    try {
        const ModuleStart start = loadAndInitialise(info.path);
        // A failed C_Initialize still counts as loaded: only the two failures that come before
        // that call are ruled out.
        info.loaded = start.failure != ReadFailureKind::moduleNotLoaded && start.failure != ReadFailureKind::outOfDescriptors;
        info.initializeResult = start.initializeResult;
        if (!start.functions) return info;
        askInfo(*start.functions, info);
        askSlots(*start.functions, info);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return info;
}

}  // namespace quillane::card
