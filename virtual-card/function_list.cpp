// The function list the module hands out, and the one symbol it exports.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "call_log.h"
#include "card_loading.h"
#include "entry_points.h"
#include "function_list.h"

#if defined(_WIN32)
// A Windows DLL exports only the symbols marked for it, so without this a caller could not look up
// C_GetFunctionList.
#define VIRTUAL_CARD_EXPORT __declspec(dllexport)
#else
// Keeps the symbol visible even when the module is built with hidden visibility as its default.
#define VIRTUAL_CARD_EXPORT __attribute__((visibility("default")))
#endif

namespace quillane::virtualcard {
namespace {

// Every other entry answers CKR_FUNCTION_NOT_SUPPORTED, and the log names it.
template <std::size_t N>
struct FunctionName {
    // Public, so that the struct can serve as a template parameter; N counts the terminating null,
    // so "C_Login" gives N = 8.
    char text[N];
    // Left implicit so that a bare string literal can be written as the template argument.
    constexpr FunctionName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Args is deduced from the function pointer type an instance is assigned to, so one template fits
// every signature. The arguments are ignored, which leaves the caller's output buffers and counts
// unwritten.
template <FunctionName name, typename... Args>
CK_RV notSupported(Args...) {
    return CallRecord(name.text).finish(CKR_FUNCTION_NOT_SUPPORTED);
}

// Starts from a zeroed list, so an entry that is not assigned here stays null instead of answering
// CKR_FUNCTION_NOT_SUPPORTED.
CK_FUNCTION_LIST buildFunctionList() {
    CK_FUNCTION_LIST list{};
    list.version = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    list.C_Initialize = initialize;
    list.C_Finalize = finalize;
    list.C_GetInfo = getInfo;
    list.C_GetFunctionList = getFunctionList;
    list.C_GetSlotList = getSlotList;
    list.C_GetSlotInfo = getSlotInfo;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_OpenSession = openSession;
    list.C_CloseSession = closeSession;
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = findObjectsFinal;
    list.C_GetAttributeValue = getAttributeValue;
    list.C_SignInit = signInit;
    list.C_Sign = sign;
#define NOT_SUPPORTED(function) list.function = notSupported<#function>
    NOT_SUPPORTED(C_GetMechanismList);
    NOT_SUPPORTED(C_GetMechanismInfo);
    NOT_SUPPORTED(C_InitToken);
    NOT_SUPPORTED(C_InitPIN);
    NOT_SUPPORTED(C_SetPIN);
    NOT_SUPPORTED(C_CloseAllSessions);
    NOT_SUPPORTED(C_GetSessionInfo);
    NOT_SUPPORTED(C_GetOperationState);
    NOT_SUPPORTED(C_SetOperationState);
    NOT_SUPPORTED(C_Login);
    NOT_SUPPORTED(C_Logout);
    NOT_SUPPORTED(C_CreateObject);
    NOT_SUPPORTED(C_CopyObject);
    NOT_SUPPORTED(C_DestroyObject);
    NOT_SUPPORTED(C_GetObjectSize);
    NOT_SUPPORTED(C_SetAttributeValue);
    NOT_SUPPORTED(C_EncryptInit);
    NOT_SUPPORTED(C_Encrypt);
    NOT_SUPPORTED(C_EncryptUpdate);
    NOT_SUPPORTED(C_EncryptFinal);
    NOT_SUPPORTED(C_DecryptInit);
    NOT_SUPPORTED(C_Decrypt);
    NOT_SUPPORTED(C_DecryptUpdate);
    NOT_SUPPORTED(C_DecryptFinal);
    NOT_SUPPORTED(C_DigestInit);
    NOT_SUPPORTED(C_Digest);
    NOT_SUPPORTED(C_DigestUpdate);
    NOT_SUPPORTED(C_DigestKey);
    NOT_SUPPORTED(C_DigestFinal);
    NOT_SUPPORTED(C_SignUpdate);
    NOT_SUPPORTED(C_SignFinal);
    NOT_SUPPORTED(C_SignRecoverInit);
    NOT_SUPPORTED(C_SignRecover);
    NOT_SUPPORTED(C_VerifyInit);
    NOT_SUPPORTED(C_Verify);
    NOT_SUPPORTED(C_VerifyUpdate);
    NOT_SUPPORTED(C_VerifyFinal);
    NOT_SUPPORTED(C_VerifyRecoverInit);
    NOT_SUPPORTED(C_VerifyRecover);
    NOT_SUPPORTED(C_DigestEncryptUpdate);
    NOT_SUPPORTED(C_DecryptDigestUpdate);
    NOT_SUPPORTED(C_SignEncryptUpdate);
    NOT_SUPPORTED(C_DecryptVerifyUpdate);
    NOT_SUPPORTED(C_GenerateKey);
    NOT_SUPPORTED(C_GenerateKeyPair);
    NOT_SUPPORTED(C_WrapKey);
    NOT_SUPPORTED(C_UnwrapKey);
    NOT_SUPPORTED(C_DeriveKey);
    NOT_SUPPORTED(C_SeedRandom);
    NOT_SUPPORTED(C_GenerateRandom);
    NOT_SUPPORTED(C_GetFunctionStatus);
    NOT_SUPPORTED(C_CancelFunction);
    NOT_SUPPORTED(C_WaitForSlotEvent);
#undef NOT_SUPPORTED
    return list;
}

// Built once, on first use, and returned by reference, so its address is the same on every call.
CK_FUNCTION_LIST& fullList() {
    static CK_FUNCTION_LIST list = buildFunctionList();
    return list;
}

using EntryClearer = void (*)(CK_FUNCTION_LIST&);

// clang-format off
#define CLEAR(function) std::pair<std::string_view, EntryClearer>{#function, [](CK_FUNCTION_LIST& list) { list.function = nullptr; }}
// clang-format on
constexpr std::pair<std::string_view, EntryClearer> entryClearers[] = {
    CLEAR(C_Initialize),       CLEAR(C_Finalize),          CLEAR(C_GetInfo),         CLEAR(C_GetSlotList),
    CLEAR(C_OpenSession),      CLEAR(C_CloseSession),      CLEAR(C_FindObjectsInit), CLEAR(C_FindObjects),
    CLEAR(C_FindObjectsFinal), CLEAR(C_GetAttributeValue), CLEAR(C_SignInit),        CLEAR(C_Sign),
};
#undef CLEAR

// The full list with the named entries null: one list per set of gaps, kept for the life of the
// process, since a caller may hold on to any list it was given.
CK_FUNCTION_LIST& listWithGaps(const std::set<std::string, std::less<>>& gaps) {
    // Held across both lookup and filling, so two threads asking for the same new set cannot
    // change the map together or see a half-cleared list.
    static std::mutex mutex;
    // With a set as key, the order in which gaps were named makes no difference. Nothing is
    // erased, so the pointers handed out stay valid.
    static std::map<std::set<std::string, std::less<>>, std::unique_ptr<CK_FUNCTION_LIST>> lists;
    std::lock_guard lock(mutex);
    // A set not seen before gets a null pointer here, which the next check takes as "not built
    // yet".
    auto& list = lists[gaps];
    if (!list) {
        list = std::make_unique<CK_FUNCTION_LIST>(fullList());
        // Walks the table, not the gaps: with gaps {C_Sign} only C_Sign is cleared, and a name the
        // table lacks clears nothing.
        for (const auto& [name, clear] : entryClearers) {
            if (gaps.contains(name)) clear(*list);
        }
    }
    return *list;
}

// The description is read here too, only for the gaps it asks for; one that cannot be read fails the
// C_Initialize that loads it, as before.
CK_FUNCTION_LIST& currentList() {
    const LoadedCard loaded = loadCard();
    if (!loaded.card || loaded.card->nullEntries.empty()) return fullList();
    return listWithGaps(loaded.card->nullEntries);
}

}  // namespace

// Searches the same table that listWithGaps clears from, so the two cannot disagree. The match is
// exact: "C_Sign" gives true, while "C_GetSlotInfo" and "C_Login" give false.
bool canBeLeftOut(std::string_view function) {
    return std::any_of(std::begin(entryClearers), std::end(entryClearers),
                       [&](const auto& entry) { return entry.first == function; });
}

CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    CallRecord record("C_GetFunctionList");
    // Checked before the description is loaded, as there is nowhere to put a list.
    if (!list) return record.finish(CKR_ARGUMENTS_BAD);
    *list = &currentList();
    return record.finish(CKR_OK);
}

}  // namespace quillane::virtualcard

// C linkage keeps the name unmangled, so it can be looked up as plain "C_GetFunctionList". The
// list's own C_GetFunctionList entry points to the inner function, so both routes behave alike.
extern "C" VIRTUAL_CARD_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return quillane::virtualcard::getFunctionList(list);
}
