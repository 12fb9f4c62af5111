// The entry points the virtual card implements, by the standard's rules, bent where the card
// description injects a fault. The card is loaded again at every C_Initialize and every slot count,
// so one process can meet many cards without C_Finalize.
#include "entry_points.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "description.h"
#include "module_state.h"
#include "platform.h"

namespace quillane::virtualcard {
namespace {

[[noreturn]] void terminate(const Termination& termination) {
    switch (termination.kind) {
        case Termination::Kind::crash: {
            volatile int* volatile nowhere = nullptr;  // the compiler can neither see it is null nor drop the write
            *nowhere = 1;
            break;
        }
        // Unlike the other two kinds, this runs the atexit handlers and static destructors and
        // flushes the C streams before the process ends.
        case Termination::Kind::exit: std::exit(termination.code);
        case Termination::Kind::abort: break;
    }
    // Ends the process for abort, and for crash should the write above ever come back.
    std::abort();
}

// Writes bytes to standard output and as many to standard error, as a chatty module does; what
// cannot be written is dropped.
void print(std::size_t bytes) {
    // One block of 64 KiB is built at the first call and written as often as needed: 150000 bytes
    // go out as 65536, 65536 and 18928. Standard output gets its whole share before standard error
    // gets any.
    static const std::string block(64 * 1024, 'v');
    for (std::FILE* stream : {stdout, stderr}) {
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t chunk = std::min(left, block.size());
            // Stops at a short write, since a stream that takes nothing would otherwise keep the
            // loop running for ever.
            if (std::fwrite(block.data(), 1, chunk, stream) != chunk) break;
            left -= chunk;
        }
        std::fflush(stream);
    }
}

// Allocates bytes and keeps them for the life of the process, as a leaking module does; every page is
// written, so that they are resident. False when the allocation fails.
bool allocateAndKeep(std::size_t bytes) {
    static std::mutex keeping;
    static std::vector<unsigned char*> kept;  // held where the compiler cannot drop the writes
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    if (block == nullptr) return false;
    constexpr std::size_t page = 4096;
    // One byte in each 4096 is enough: a block of 10000 bytes is written at 0, 4096 and 8192. This
    // happens before the lock is taken, so threads wait for each other only while the list grows.
    for (std::size_t offset = 0; offset < bytes; offset += page) block[offset] = 1;
    std::lock_guard lock(keeping);
    // When the list cannot grow, the block is given back and the caller gets the same answer as
    // for a failed malloc.
    try {
        kept.push_back(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return false;
    }
    return true;
}

// Sleeps the hang's whole length, or while its file exists (looked at every 10 ms) and at most that long.
void sleepThrough(const Hang& hang) {
    if (hang.whileFile.empty()) {
        std::this_thread::sleep_for(hang.most);
        return;
    }
    // The steady clock is used because a change of the system time would shorten or stretch the
    // wait. A file that cannot be looked at counts as gone and ends it.
    const auto until = std::chrono::steady_clock::now() + hang.most;
    std::error_code ignored;
    while (std::filesystem::exists(hang.whileFile, ignored) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Ends the process when the card asks this call to; keeps memory when it asks the call to, and
// answers CKR_HOST_MEMORY when there is none; sleeps when it asks the call to hang; then gives the
// result it injects, if any.
std::optional<CK_RV> injectedResult(const Card& card, std::string_view function, std::string_view qualifier = {},
                                    const Card::Label& label = {}) {
    if (const Termination* termination = card.terminationFor(function, qualifier, label)) {
        // Without a marker the process ends at each such call. With one it ends only when
        // claimMarker answers true; otherwise the call goes on to the other faults.
        if (termination->onceMarker.empty() || claimMarker(termination->onceMarker)) terminate(*termination);
    }
    // Faults on the same call add up in a fixed order: print, start the sleeper, allocate, hang,
    // result. A failed allocation returns at once, so the hang and the set result are skipped.
    if (const std::size_t bytes = card.printFor(function, qualifier, label)) print(bytes);
    if (const auto sleep = card.forkFor(function, qualifier, label); sleep.count() > 0) startSleeper(sleep);
    if (const std::size_t bytes = card.allocationFor(function, qualifier, label); bytes > 0 && !allocateAndKeep(bytes)) {
        return CKR_HOST_MEMORY;
    }
    // The entry points call this without holding the state mutex. Keep it so: a hang under the
    // lock would stop the other threads' calls too.
    if (const Hang* hang = card.hangFor(function, qualifier, label)) sleepThrough(*hang);
    return card.resultFor(function, qualifier, label);
}

std::string_view qualifierOf(const std::optional<ObjectClass>& objectClass) {
    return objectClass ? className(*objectClass) : std::string_view{};
}

CK_OBJECT_CLASS classValue(ObjectClass objectClass) {
    switch (objectClass) {
        case ObjectClass::data: return CKO_DATA;
        case ObjectClass::certificate: return CKO_CERTIFICATE;
        case ObjectClass::privateKey: return CKO_PRIVATE_KEY;
    }
    return CKO_VENDOR_DEFINED;
}

void copyPadded(unsigned char* field, std::size_t size, std::string_view text) {
    // PKCS #11 text fields have a fixed width, are filled up with blanks and carry no closing
    // zero. "virtual eID" has 11 characters, so the 16-byte model field ends in five blanks.
    // Longer text is cut to the field.
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// A search template: a class, a label, both or neither; the first attribute that cannot be one
// fails it.
struct SearchTemplate {
    CK_RV rv = CKR_OK;
    std::optional<CK_OBJECT_CLASS> objectClass;
    std::optional<std::string> label;
};

SearchTemplate searchTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    SearchTemplate found;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& attribute = attributes[i];
        if (attribute.type != CKA_CLASS && attribute.type != CKA_LABEL) return {CKR_ATTRIBUTE_TYPE_INVALID, {}, {}};
        // Each type may stand once; a second label is refused even if it equals the first.
        if ((attribute.type == CKA_CLASS && found.objectClass) || (attribute.type == CKA_LABEL && found.label)) {
            return {CKR_TEMPLATE_INCONSISTENT, {}, {}};
        }
        if (attribute.type == CKA_CLASS) {
            if (!attribute.pValue || attribute.ulValueLen != sizeof(CK_OBJECT_CLASS)) {
                return {CKR_ATTRIBUTE_VALUE_INVALID, {}, {}};
            }
            CK_OBJECT_CLASS value;
            // Copied byte by byte because the caller's pointer need not be aligned for a
            // CK_OBJECT_CLASS.
            std::memcpy(&value, attribute.pValue, sizeof value);
            found.objectClass = value;
        } else {
            // A null pointer with length 0 is a valid empty label. It is stored as a label, so it
            // finds only objects whose label is empty, unlike a template without a label, which
            // asks nothing about it.
            if ((!attribute.pValue && attribute.ulValueLen) || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                return {CKR_ATTRIBUTE_VALUE_INVALID, {}, {}};
            }
            found.label.emplace(static_cast<const char*>(attribute.pValue), attribute.pValue ? attribute.ulValueLen : 0);
        }
    }
    return found;
}

// No class and a class the card does not know both give nothing, and so an empty fault qualifier.
// The search itself still tells them apart, as matches compares the raw value: an unknown class
// finds no object.
std::optional<ObjectClass> objectClassOf(std::optional<CK_OBJECT_CLASS> value) {
    if (value == CKO_DATA) return ObjectClass::data;
    if (value == CKO_CERTIFICATE) return ObjectClass::certificate;
    if (value == CKO_PRIVATE_KEY) return ObjectClass::privateKey;
    return std::nullopt;
}

bool matches(const CardObject& object, const SearchTemplate& wanted, bool ignoreLabel) {
    // A part the template leaves out sets no condition, so an empty template matches each object
    // on the card.
    if (wanted.objectClass && classValue(object.objectClass) != *wanted.objectClass) return false;
    return !wanted.label || ignoreLabel || object.label == *wanted.label;
}

// The session's open search (what it asked for, for the fault qualifiers), or an error when there is
// none.
struct OpenSearch {
    CK_RV rv = CKR_OK;
    CardPtr card;
    std::optional<ObjectClass> objectClass;
    std::optional<std::string> label;
};

OpenSearch openSearch(CK_SESSION_HANDLE handle) {
    std::lock_guard lock(state().mutex);
    const auto session = state().sessions.find(handle);
    if (session == state().sessions.end()) return {CKR_SESSION_HANDLE_INVALID, nullptr, {}, {}};
    const auto& search = session->second.search;
    if (!search) return {CKR_OPERATION_NOT_INITIALIZED, nullptr, {}, {}};
    // Hands out copies, so the caller can use them after the lock is gone, and the shared pointer
    // keeps the card alive through a hang even if the session is closed meanwhile.
    return {CKR_OK, session->second.card, search->objectClass, search->label};
}

std::string filledValue(const CardObject& object) {
    std::string filled;
    filled.reserve(object.filledValueLength);
    while (filled.size() < object.filledValueLength) {
        // The last piece is cut to fit: "abc" filled to 8 bytes gives "abcabcab", with two bytes
        // taken in the third round. The value must not be empty.
        filled.append(object.value, 0, object.filledValueLength - filled.size());
    }
    return filled;
}

// The bytes of one attribute of an object, or nothing for a type the card does not hold.
std::optional<std::string> attributeBytes(const CardObject& object, CK_ATTRIBUTE_TYPE type) {
    // Gives the value as it lies in memory, in this machine's size and byte order, which is how a
    // PKCS #11 caller in the same process reads it back.
    const auto asBytes = [](const auto& value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); };
    switch (type) {
        case CKA_CLASS: return asBytes(classValue(object.objectClass));
        case CKA_TOKEN: return asBytes(CK_BBOOL{CK_TRUE});
        case CKA_PRIVATE: return asBytes(CK_BBOOL{CK_FALSE});
        case CKA_LABEL: return object.label;
        case CKA_VALUE: return object.filledValueLength ? filledValue(object) : object.value;
        default: break;
    }
    // The key type and the sign flag exist only on a private key; for other objects they are types
    // the card does not hold.
    if (object.objectClass != ObjectClass::privateKey) return std::nullopt;
    switch (type) {
        case CKA_KEY_TYPE: return asBytes(CK_KEY_TYPE{CKK_EC});
        case CKA_SIGN: return asBytes(CK_BBOOL{CK_TRUE});
        default: return std::nullopt;
    }
}

bool isUnavailable(const CardObject& object, CK_ATTRIBUTE_TYPE type) {
    return (type == CKA_LABEL && object.labelUnavailable) || (type == CKA_VALUE && object.valueUnavailable);
}

// Fills one attribute by the standard's rules, bent where the object carries a fault. Returns
// the call's result for this attribute.
CK_RV fillAttribute(const CardObject& object, CK_ATTRIBUTE& attribute) {
    if (object.objectClass == ObjectClass::privateKey && attribute.type == CKA_VALUE) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;  // a private key never leaves the card
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    const auto bytes = attributeBytes(object, attribute.type);
    // This fault answers CKR_OK, so a caller can tell that the label or value is missing only by
    // looking at the length. It comes before the pointer is looked at and so applies to both
    // reads.
    if (isUnavailable(object, attribute.type)) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    }
    if (!bytes) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // A null pointer asks for the length alone. Here claim-length-first can make the first read
    // announce another size than the second one delivers.
    if (!attribute.pValue) {
        const bool claimed = attribute.type == CKA_VALUE && object.claimedFirstValueLength;
        attribute.ulValueLen = claimed ? *object.claimedFirstValueLength : bytes->size();
        return CKR_OK;
    }
    if (attribute.type == CKA_VALUE && object.claimedValueLength) {
        // The copy is limited by the real bytes and by the buffer, never by the claim. With 10
        // real bytes, a buffer of 4 and a claim of 99, four bytes are written and 99 is reported
        // with CKR_OK.
        std::memcpy(attribute.pValue, bytes->data(), std::min<std::size_t>(bytes->size(), attribute.ulValueLen));
        attribute.ulValueLen = *object.claimedValueLength;
        return CKR_OK;
    }
    if (attribute.ulValueLen < bytes->size()) {
        // PKCS #11 marks the length as unavailable here rather than telling the size needed, and
        // nothing is copied. The caller has to ask again with a null pointer.
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(attribute.pValue, bytes->data(), bytes->size());
    attribute.ulValueLen = bytes->size();
    return CKR_OK;
}

}  // namespace

CK_RV initialize(void* argsPointer) {
    CallRecord record("C_Initialize");
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(argsPointer);
    record.pointer("args", args);
    if (args) {
        // Each !! makes a pointer 0 or 1, so the sum counts the functions given. PKCS #11 wants
        // all four or none: 0 and 4 pass, 1 to 3 are refused below.
        const int mutexFunctions = !!args->CreateMutex + !!args->DestroyMutex + !!args->LockMutex + !!args->UnlockMutex;
        record.hex("flags", args->flags).text("mutexes", mutexFunctions ? "set" : "null").pointer("reserved", args->pReserved);
        if ((mutexFunctions != 0 && mutexFunctions != 4) || args->pReserved) return record.finish(CKR_ARGUMENTS_BAD);
    }
    // Loaded before the check for a repeated call, so a second C_Initialize still brings in the
    // new card although it answers CKR_CRYPTOKI_ALREADY_INITIALIZED.
    if (const CK_RV loaded = reloadCard(record); loaded != CKR_OK) return record.finish(loaded);
    if (const auto injected = injectedResult(*currentCard(), "C_Initialize")) return record.finish(*injected);
    std::lock_guard lock(state().mutex);
    // Tested and set under one lock, so of two threads that come at once only one gets CKR_OK. An
    // injected result has returned before this and leaves the state unchanged.
    if (state().initialized) return record.finish(CKR_CRYPTOKI_ALREADY_INITIALIZED);
    state().initialized = true;
    return record.finish(CKR_OK);
}

CK_RV finalize(void* reserved) {
    CallRecord record("C_Finalize");
    record.pointer("reserved", reserved);
    if (reserved) return record.finish(CKR_ARGUMENTS_BAD);
    if (const auto injected = injectedResult(*currentCard(), "C_Finalize")) return record.finish(*injected);
    std::lock_guard lock(state().mutex);
    if (!state().initialized) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    state().initialized = false;
    // Releases the sessions' hold on their cards. lastSession is not set back, so the next session
    // does not get a number used before.
    state().sessions.clear();
    return record.finish(CKR_OK);
}

CK_RV getInfo(CK_INFO_PTR info) {
    CallRecord record("C_GetInfo");
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (const auto injected = injectedResult(*currentCard(), "C_GetInfo")) return record.finish(*injected);
    if (!info) return record.finish(CKR_ARGUMENTS_BAD);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    copyPadded(info->manufacturerID, sizeof info->manufacturerID, "Quillane");
    info->flags = 0;
    copyPadded(info->libraryDescription, sizeof info->libraryDescription, "Quillane virtual eID card");
    info->libraryVersion = {1, 0};
    return record.finish(CKR_OK);
}

namespace {

// The value of the card's data object of that label; empty without one.
std::string dataValue(const Card& card, std::string_view label) {
    // The first match counts if a label occurs twice. The plain value is taken, without the
    // filling or the read faults of the object.
    for (const CardObject& object : card.objects) {
        if (object.objectClass == ObjectClass::data && object.label == label) return object.value;
    }
    return {};
}

}  // namespace

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    CallRecord record("C_GetSlotInfo");
    record.number("slot", slot);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    // The call works on this one card to its end. Another thread may load a new card meanwhile,
    // and the range check and the slot read below must see the same list.
    const CardPtr card = currentCard();
    if (const auto injected = injectedResult(*card, "C_GetSlotInfo")) return record.finish(*injected);
    if (!info) return record.finish(CKR_ARGUMENTS_BAD);
    // A slot's ID is its position in the description, counted from 0.
    if (slot >= card->slots.size()) return record.finish(CKR_SLOT_ID_INVALID);
    copyPadded(info->slotDescription, sizeof info->slotDescription, "Quillane virtual reader " + std::to_string(slot));
    copyPadded(info->manufacturerID, sizeof info->manufacturerID, "Quillane");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (card->slots[slot].hasToken ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return record.finish(CKR_OK);
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CallRecord record("C_GetTokenInfo");
    record.number("slot", slot);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    const CardPtr card = currentCard();
    if (const auto injected = injectedResult(*card, "C_GetTokenInfo")) return record.finish(*injected);
    if (!info) return record.finish(CKR_ARGUMENTS_BAD);
    if (slot >= card->slots.size()) return record.finish(CKR_SLOT_ID_INVALID);
    if (!card->slots[slot].hasToken) return record.finish(CKR_TOKEN_NOT_PRESENT);
    *info = CK_TOKEN_INFO{};
    // Label and serial number carry the holder's surname and card number, as a real card's identify
    // it: what reports the token must leave them out.
    copyPadded(info->label, sizeof info->label, dataValue(*card, "surname"));
    copyPadded(info->manufacturerID, sizeof info->manufacturerID, "Quillane");
    copyPadded(info->model, sizeof info->model, "virtual eID");
    copyPadded(info->serialNumber, sizeof info->serialNumber, dataValue(*card, "card_number"));
    info->flags = CKF_WRITE_PROTECTED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = 0;
    info->ulMaxPinLen = 12;
    info->ulMinPinLen = 4;
    // PKCS #11 uses this value for figures a token does not tell.
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 8};
    return record.finish(CKR_OK);
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    CallRecord record("C_GetSlotList");
    record.number("tokenPresent", tokenPresent);
    if (!count) return record.finish(CKR_ARGUMENTS_BAD);
    record.text("list", slots ? std::to_string(*count) : "null");
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    // Only the length query loads the card. The call that follows to fetch the list then sees the
    // slots that were counted, unless another load falls in between.
    if (!slots) {
        if (const CK_RV loaded = reloadCard(record); loaded != CKR_OK) return record.finish(loaded);
    }
    const CardPtr card = currentCard();
    if (const auto injected = injectedResult(*card, "C_GetSlotList", slots ? "second" : "first")) {
        return record.finish(*injected);
    }
    std::vector<CK_SLOT_ID> listed;
    for (CK_SLOT_ID id = 0; id < card->slots.size(); ++id) {
        // Leaving out empty slots does not renumber the rest: with slot 0 empty and a token in
        // slot 1, the list is just 1.
        if (!tokenPresent || card->slots[id].hasToken) listed.push_back(id);
    }
    // The caller's room must be saved before *count is overwritten. The real number is stored even
    // when the room is too small, so that the caller can try again with enough.
    const CK_ULONG room = *count;
    *count = listed.size();
    // Only the length query lies; the call that fills the list reports the real number.
    if (!slots && card->claimedSlotCount) *count = *card->claimedSlotCount;
    record.number("count", *count);
    if (!slots) return record.finish(CKR_OK);
    if (room < listed.size()) return record.finish(CKR_BUFFER_TOO_SMALL);
    std::copy(listed.begin(), listed.end(), slots);
    return record.finish(CKR_OK);
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    CallRecord record("C_OpenSession");
    record.number("slot", slot)
        .hex("flags", flags)
        .pointer("application", application)
        .pointer("notify", reinterpret_cast<const void*>(notify));
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    CardPtr card = currentCard();
    if (const auto injected = injectedResult(*card, "C_OpenSession")) return record.finish(*injected);
    if (slot >= card->slots.size()) return record.finish(CKR_SLOT_ID_INVALID);
    if (!card->slots[slot].hasToken) return record.finish(CKR_TOKEN_NOT_PRESENT);
    // The slot's own refusal comes after the injected result and the token check, but before the
    // flags and the session pointer are looked at.
    if (card->slots[slot].openSessionResult != CKR_OK) return record.finish(card->slots[slot].openSessionResult);
    // PKCS #11 requires this flag for each session; parallel ones are a leftover it no longer
    // supports.
    if (!(flags & CKF_SERIAL_SESSION)) return record.finish(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (!session) return record.finish(CKR_ARGUMENTS_BAD);
    std::lock_guard lock(state().mutex);
    *session = ++state().lastSession;
    // The session keeps the card it was opened on. Object handles are positions in that card's
    // list, so they still mean the same objects after another card has been loaded.
    state().sessions[*session] = Session{std::move(card), std::nullopt, std::nullopt};
    record.number("session", *session);
    return record.finish(CKR_OK);
}

// An injected failure is only reported: the session closes all the same.
CK_RV closeSession(CK_SESSION_HANDLE handle) {
    CallRecord record("C_CloseSession");
    record.number("session", handle);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    const CardPtr card = sessionCard(handle);
    // An unknown handle has no card, so the fault is looked up on the current one. It can still
    // hang or end the process, but the answer is then CKR_SESSION_HANDLE_INVALID, not the injected
    // result.
    const auto injected = injectedResult(card ? *card : *currentCard(), "C_CloseSession");
    std::lock_guard lock(state().mutex);
    if (state().sessions.erase(handle) == 0) return record.finish(CKR_SESSION_HANDLE_INVALID);
    return record.finish(injected.value_or(CKR_OK));
}

CK_RV findObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    CallRecord record("C_FindObjectsInit");
    record.number("session", handle).number("count", count);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (count && !attributes) return record.finish(CKR_ARGUMENTS_BAD);
    record.text("types", joined(attributes, count, [](const CK_ATTRIBUTE& a) { return CallRecord::hexText(a.type); }));
    // Read before the session is checked, so that the record shows what was asked even when the
    // call fails. A bad template is answered only after a bad session handle.
    const SearchTemplate wanted = searchTemplate(attributes, count);
    if (wanted.objectClass) record.number("class", *wanted.objectClass);
    if (wanted.label) record.text("label", writtenValue(*wanted.label));
    const CardPtr card = sessionCard(handle);
    if (!card) return record.finish(CKR_SESSION_HANDLE_INVALID);
    if (wanted.rv != CKR_OK) return record.finish(wanted.rv);
    const auto objectClass = objectClassOf(wanted.objectClass);
    if (const auto injected = injectedResult(*card, "C_FindObjectsInit", qualifierOf(objectClass), wanted.label)) {
        return record.finish(*injected);
    }
    Search search{{}, 0, objectClass, wanted.label};
    for (std::size_t i = 0; i < card->objects.size(); ++i) {
        // Handles are positions + 1, since 0 is the invalid handle in PKCS #11: matches at
        // positions 0 and 2 become 1 and 3.
        if (matches(card->objects[i], wanted, card->ignoreLabelInSearch)) search.handles.push_back(i + 1);
    }
    std::lock_guard lock(state().mutex);
    // Looked up again because no lock was held since sessionCard: during a hang another thread may
    // have closed the session or begun a search on it.
    const auto session = state().sessions.find(handle);
    if (session == state().sessions.end()) return record.finish(CKR_SESSION_HANDLE_INVALID);
    // The search already open stays as it was, and the matches gathered here are dropped.
    if (session->second.search) return record.finish(CKR_OPERATION_ACTIVE);
    session->second.search = std::move(search);
    return record.finish(CKR_OK);
}

// A claimed count larger than the caller's array is only reported: never more than fits is written.
CK_RV findObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount, CK_ULONG_PTR count) {
    CallRecord record("C_FindObjects");
    record.number("session", handle).number("max", maxCount);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    const OpenSearch open = openSearch(handle);
    if (open.rv != CKR_OK) return record.finish(open.rv);
    if (const auto injected = injectedResult(*open.card, "C_FindObjects", qualifierOf(open.objectClass), open.label)) {
        return record.finish(*injected);
    }
    if ((!objects && maxCount) || !count) return record.finish(CKR_ARGUMENTS_BAD);
    std::lock_guard lock(state().mutex);
    const auto session = state().sessions.find(handle);
    if (session == state().sessions.end() || !session->second.search) return record.finish(CKR_OPERATION_NOT_INITIALIZED);
    Search& search = *session->second.search;
    // next is the position of the first match not yet handed out, so it never passes the size and
    // the difference cannot wrap. With five matches and room for three, the calls give 3, 2 and
    // then 0.
    const std::size_t returned = std::min<std::size_t>(maxCount, search.handles.size() - search.next);
    std::copy_n(search.handles.begin() + search.next, returned, objects);
    search.next += returned;
    // Only a search that names a class can have a claimed count. The claim replaces the number at
    // each call, even when no handles are left, while next moves on by what was really copied.
    const auto claimed =
        open.objectClass ? open.card->claimedFindCounts.find(*open.objectClass) : open.card->claimedFindCounts.end();
    *count = claimed != open.card->claimedFindCounts.end() ? claimed->second : returned;
    record.number("count", *count);
    return record.finish(CKR_OK);
}

// An injected failure is only reported: the search ends all the same.
CK_RV findObjectsFinal(CK_SESSION_HANDLE handle) {
    CallRecord record("C_FindObjectsFinal");
    record.number("session", handle);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    const OpenSearch open = openSearch(handle);
    if (open.rv != CKR_OK) return record.finish(open.rv);
    const auto injected = injectedResult(*open.card, "C_FindObjectsFinal", qualifierOf(open.objectClass), open.label);
    std::lock_guard lock(state().mutex);
    const auto session = state().sessions.find(handle);
    // Until this is done, the session answers a new C_FindObjectsInit with CKR_OPERATION_ACTIVE. A
    // session closed during the fault has nothing left to end, and that is no error here.
    if (session != state().sessions.end()) session->second.search.reset();
    return record.finish(injected.value_or(CKR_OK));
}

CK_RV getAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    CallRecord record("C_GetAttributeValue");
    record.number("session", handle).number("object", objectHandle).number("count", count);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (count && !attributes) return record.finish(CKR_ARGUMENTS_BAD);
    record.text("types", joined(attributes, count, [](const CK_ATTRIBUTE& a) { return CallRecord::hexText(a.type); }));
    record.text("buffers", joined(attributes, count, [](const CK_ATTRIBUTE& a) {
                    return a.pValue ? std::to_string(a.ulValueLen) : std::string("null");
                }));
    const CardPtr card = sessionCard(handle);
    if (!card) return record.finish(CKR_SESSION_HANDLE_INVALID);
    // Valid handles run from 1 to the number of objects; the object is then found at handle - 1.
    if (objectHandle == 0 || objectHandle > card->objects.size()) return record.finish(CKR_OBJECT_HANDLE_INVALID);
    const CardObject& object = card->objects[objectHandle - 1];
    // One attribute with a buffer is enough to make this a second read. A pure length query, with
    // null pointers throughout, is a first read.
    const bool withBuffers = std::any_of(attributes, attributes + count, [](const CK_ATTRIBUTE& a) { return a.pValue; });
    if (const auto injected = injectedResult(*card, "C_GetAttributeValue", withBuffers ? "second" : "first")) {
        return record.finish(*injected);
    }
    // The object's own fault comes after the one set on the call, and like it returns before the
    // attributes are touched.
    if (const auto& fault = withBuffers ? object.secondReadResult : object.firstReadResult) return record.finish(*fault);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_RV filled = fillAttribute(object, attributes[i]);
        // The loop goes on after a failure, so the other attributes are still filled, as the
        // standard asks. The last failure is the one returned: a buffer too small followed by an
        // unknown type gives CKR_ATTRIBUTE_TYPE_INVALID.
        if (filled != CKR_OK) rv = filled;
    }
    record.text("lengths", joined(attributes, count, [](const CK_ATTRIBUTE& a) {
                    return a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? std::string("unavailable") : std::to_string(a.ulValueLen);
                }));
    return record.finish(rv);
}

// The card key's challenge: ECDSA over a 48-byte hash with the Card key, nothing else.
CK_RV signInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE keyHandle) {
    CallRecord record("C_SignInit");
    record.number("session", handle).text("mechanism", mechanism ? CallRecord::hexText(mechanism->mechanism) : "null");
    record.number("key", keyHandle);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    const CardPtr card = sessionCard(handle);
    if (!card) return record.finish(CKR_SESSION_HANDLE_INVALID);
    if (const auto injected = injectedResult(*card, "C_SignInit")) return record.finish(*injected);
    if (!mechanism) return record.finish(CKR_ARGUMENTS_BAD);
    if (mechanism->mechanism != CKM_ECDSA) return record.finish(CKR_MECHANISM_INVALID);
    // CKM_ECDSA takes no parameter: it signs the hash it is given as it stands.
    if (mechanism->pParameter || mechanism->ulParameterLen) return record.finish(CKR_MECHANISM_PARAM_INVALID);
    const bool isObject = keyHandle != 0 && keyHandle <= card->objects.size();
    const CardObject* key = isObject ? &card->objects[keyHandle - 1] : nullptr;
    // A key object without a key is refused here, so that sign can use signing->key without a
    // test.
    if (!key || key->objectClass != ObjectClass::privateKey || !key->key) return record.finish(CKR_KEY_HANDLE_INVALID);
    std::lock_guard lock(state().mutex);
    const auto session = state().sessions.find(handle);
    if (session == state().sessions.end()) return record.finish(CKR_SESSION_HANDLE_INVALID);
    if (session->second.signing) return record.finish(CKR_OPERATION_ACTIVE);
    // Holds its own share of the key, so C_Sign does not have to look up the object again.
    session->second.signing = Signing{key->key};
    return record.finish(CKR_OK);
}

// By the standard's rules: a length query or a buffer too small keeps the operation; any other answer
// ends it. An injected result does nothing else, so the operation stays.
CK_RV sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    CallRecord record("C_Sign");
    record.number("session", handle).number("data", dataLength);
    if (!isInitialized()) return record.finish(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!signatureLength) return record.finish(CKR_ARGUMENTS_BAD);
    record.text("buffer", signature ? std::to_string(*signatureLength) : "null");
    const CardPtr card = sessionCard(handle);
    if (!card) return record.finish(CKR_SESSION_HANDLE_INVALID);
    if (const auto injected = injectedResult(*card, "C_Sign")) return record.finish(*injected);
    std::unique_lock lock(state().mutex);
    const auto session = state().sessions.find(handle);
    if (session == state().sessions.end()) return record.finish(CKR_SESSION_HANDLE_INVALID);
    auto& signing = session->second.signing;
    if (!signing) return record.finish(CKR_OPERATION_NOT_INITIALIZED);
    // For answers that end the operation. It must run while the lock is held, because signing
    // refers into the session table.
    const auto end = [&](CK_RV rv) {
        signing.reset();
        return record.finish(rv);
    };
    // The data is checked even in a length query, so wrong data ends the operation there too. A
    // null pointer with length 0 gets past this line and fails on the next one.
    if (!data && dataLength) return end(CKR_ARGUMENTS_BAD);
    if (dataLength != cardKeyHashSize) return end(CKR_DATA_LEN_RANGE);
    // Saved before the real size overwrites it. The two answers below leave signing set, so the
    // caller can come back with a larger buffer.
    const CK_ULONG room = *signatureLength;
    *signatureLength = cardKeySignatureSize;
    record.number("length", *signatureLength);
    if (!signature) return record.finish(CKR_OK);
    if (room < cardKeySignatureSize) return record.finish(CKR_BUFFER_TOO_SMALL);
    // What the signature needs is taken out of the session first. After the unlock neither session
    // nor signing may be used, since another thread can erase the entry. The operation is over
    // even if signHash fails.
    const CardKeyPtr key = signing->key;
    signing.reset();
    lock.unlock();  // the session may close meanwhile; the key lives on in this call
    const auto answer = signHash(*key, std::string_view(reinterpret_cast<const char*>(data), dataLength));
    if (!answer) return record.finish(CKR_FUNCTION_FAILED);
    // signHash gives exactly cardKeySignatureSize bytes, the size the buffer was checked against.
    std::memcpy(signature, answer->data(), answer->size());
    return record.finish(CKR_OK);
}

}  // namespace quillane::virtualcard
