#include "card/card_session.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "card/module_loader.h"
#include "card/module_start.h"
#include "card/pkcs11.h"

namespace quillane::card {
namespace {

constexpr CK_ULONG maxObjectsPerSearch = 100;

// No card object comes near this (the photo, the largest, is a few kilobytes). A module that claims
// more is faulty, and a zero-filled buffer of the claimed size could take the machine's memory.
constexpr CK_ULONG maxAttributeLength = CK_ULONG{1} << 20;

// Far beyond any number of readers (a slot is a reader); an array for a count above it could take
// the machine's memory, or more than an array can hold.
constexpr CK_ULONG maxSlots = CK_ULONG{1} << 16;

// What the read tells when a call's answer cannot be held: the standard's own code for it.
constexpr CK_RV answerTooLarge = CKR_HOST_MEMORY;

// A step of the read either goes on or ends the read with this.
struct Stop {
    ReadFailureKind kind;
    CK_RV rv = CKR_OK;
};

// Slots, every one or those holding a token. The second call always gets an array, even for a
// count of zero, and the count it leaves is trusted only up to the array's size. A count beyond
// maxSlots gets no array.
std::optional<Stop> listSlots(CK_FUNCTION_LIST& p11, CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>& slots) {
    CK_ULONG count = 0;
    CK_RV rv = p11.C_GetSlotList(tokenPresent, nullptr, &count);
    if (rv != CKR_OK) return Stop{ReadFailureKind::slotListFailed, rv};
    if (count > maxSlots) return Stop{ReadFailureKind::slotListFailed, answerTooLarge};
    std::vector<CK_SLOT_ID> listed(std::max<CK_ULONG>(count, 1), 0);
    const CK_ULONG room = count;
    rv = p11.C_GetSlotList(tokenPresent, listed.data(), &count);
    if (rv != CKR_OK) return Stop{ReadFailureKind::slotListFailed, rv};
    slots.assign(listed.begin(), listed.begin() + std::min(count, room));
    return std::nullopt;
}

// A read-only session on the first slot that accepts one; refusals are not reported.
std::optional<CK_SESSION_HANDLE> openFirstSession(CK_FUNCTION_LIST& p11, const std::vector<CK_SLOT_ID>& slots) {
    for (CK_SLOT_ID slot : slots) {
        CK_SESSION_HANDLE session = 0;
        if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) return session;
    }
    return std::nullopt;
}

// Closes the session on every way out, exactly once: close() for the success path, the destructor for
// every other.
class SessionCloser {
public:
    SessionCloser(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session) : p11_(p11), session_(session) {}
    SessionCloser(const SessionCloser&) = delete;
    SessionCloser& operator=(const SessionCloser&) = delete;
    ~SessionCloser() {
        if (!closed_) p11_.C_CloseSession(session_);
    }
    void close() {
        p11_.C_CloseSession(session_);
        closed_ = true;
    }

private:
    CK_FUNCTION_LIST& p11_;
    CK_SESSION_HANDLE session_;
    bool closed_ = false;
};

struct ObjectSearch {
    CK_ULONG objectClass;
    ReadFailureKind initFailure;
    ReadFailureKind findFailure;
};

constexpr ObjectSearch dataObjects{CKO_DATA, ReadFailureKind::dataSearchInitFailed, ReadFailureKind::dataSearchFailed};
constexpr ObjectSearch certificateObjects{CKO_CERTIFICATE, ReadFailureKind::certificateSearchInitFailed,
                                          ReadFailureKind::certificateSearchFailed};
constexpr ObjectSearch cardKeys{CKO_PRIVATE_KEY, ReadFailureKind::keySearchInitFailed, ReadFailureKind::keySearchFailed};

// The label of the card's basic key, which signs a challenge without a PIN.
constexpr std::string_view cardKeyLabel = "Card";

// An object a search found, and the label it was searched by.
struct Found {
    CK_OBJECT_HANDLE handle;
    std::string_view label;
};

// Appends at most 100 objects of one class and label, from a single C_FindObjects. A search that was
// started is always finished.
std::optional<Stop> appendObjects(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const ObjectSearch& search,
                                  std::string_view label, std::vector<Found>& objects) {
    CK_ULONG objectClass = search.objectClass;
    // The module only reads the template during the call, and never writes it.
    std::array<CK_ATTRIBUTE, 2> searchTemplate{{
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
    }};
    CK_RV rv = p11.C_FindObjectsInit(session, searchTemplate.data(), searchTemplate.size());
    if (rv != CKR_OK) return Stop{search.initFailure, rv};

    std::array<CK_OBJECT_HANDLE, maxObjectsPerSearch> found{};
    CK_ULONG count = 0;
    rv = p11.C_FindObjects(session, found.data(), maxObjectsPerSearch, &count);
    p11.C_FindObjectsFinal(session);
    if (rv != CKR_OK) return Stop{search.findFailure, rv};
    for (CK_ULONG i = 0; i < std::min(count, maxObjectsPerSearch); ++i) objects.push_back({found[i], label});
    return std::nullopt;
}

std::optional<Stop> appendEach(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const ObjectSearch& search,
                               const std::vector<std::string_view>& labels, std::vector<Found>& objects) {
    for (const std::string_view label : labels) {
        if (const auto stop = appendObjects(p11, session, search, label, objects)) return stop;
    }
    return std::nullopt;
}

// One attribute of one object: its length ({type, NULL, 0}), then its bytes into a zero-filled buffer
// of that length. An attribute the module calls unavailable reads as empty; nothing for a failed call,
// a length beyond maxAttributeLength or a buffer that cannot be had.
std::optional<std::string> readAttribute(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (p11.C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return std::nullopt;
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::string();
    if (attribute.ulValueLen > maxAttributeLength) return std::nullopt;

    const CK_ULONG size = attribute.ulValueLen;
    // A valid pointer even for length 0; no throw when memory runs short.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]());
    if (!buffer) return std::nullopt;
    attribute.pValue = buffer.get();
    if (p11.C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return std::nullopt;
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::string();
    return std::string(reinterpret_cast<const char*>(buffer.get()), std::min(attribute.ulValueLen, size));
}

// The label, then the value only when the label is the one searched for: some modules ignore part
// of a template, and answer objects of other labels too.
std::optional<CardObject> readFoundObject(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const Found& found) {
    std::optional<std::string> label = readAttribute(p11, session, found.handle, CKA_LABEL);
    if (!label || *label != found.label) return std::nullopt;
    std::optional<std::string> value = readAttribute(p11, session, found.handle, CKA_VALUE);
    if (!value || value->empty()) return std::nullopt;
    return CardObject{std::move(*label), std::move(*value)};
}

// Every found object whose label and value could be read and whose value is not empty, in order;
// or a stop once what was kept passes maxAnswerBytes.
std::optional<Stop> readObjects(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const std::vector<Found>& found,
                                std::vector<CardObject>& objects) {
    std::size_t kept = 0;
    for (const Found& object : found) {
        std::optional<CardObject> read = readFoundObject(p11, session, object);
        if (!read) continue;
        kept += read->label.size() + read->value.size();
        if (kept > maxAnswerBytes) return Stop{ReadFailureKind::answeredMoreThanACard};
        objects.push_back(std::move(*read));
    }
    return std::nullopt;
}

// A signature is a few dozen bytes (96 for P-384); a module that claims more is faulty.
constexpr CK_ULONG maxSignatureLength = 1024;

// The card key's signature over the challenge, in one C_Sign with room to spare: the eID
// middleware sends the card its command for each C_Sign that has a buffer. Nothing when the card
// has no key labelled "Card". A module that honours the template answers that one key; the labels
// are read only when it answers more (a module that ignores the label, which must not have another
// key sign), as the eID middleware reads the key's public file again for a label.
std::optional<Stop> signChallenge(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const Challenge& challenge,
                                  std::optional<std::string>& signature) {
    std::vector<Found> keys;
    if (const auto stop = appendObjects(p11, session, cardKeys, cardKeyLabel, keys)) return stop;
    const auto key = keys.size() == 1 ? keys.begin() : std::find_if(keys.begin(), keys.end(), [&](const Found& found) {
        return readAttribute(p11, session, found.handle, CKA_LABEL) == cardKeyLabel;
    });
    if (key == keys.end()) return std::nullopt;
    if (!p11.C_SignInit || !p11.C_Sign) return Stop{ReadFailureKind::signFailed, CKR_FUNCTION_NOT_SUPPORTED};

    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    CK_RV rv = p11.C_SignInit(session, &ecdsa, key->handle);
    if (rv != CKR_OK) return Stop{ReadFailureKind::signFailed, rv};
    Challenge hash = challenge;  // the module takes a pointer to writable bytes
    std::array<unsigned char, maxSignatureLength> buffer{};
    CK_ULONG length = buffer.size();
    rv = p11.C_Sign(session, hash.data(), hash.size(), buffer.data(), &length);
    if (rv != CKR_OK) return Stop{ReadFailureKind::signFailed, rv};
    if (length > buffer.size()) return Stop{ReadFailureKind::signFailed, answerTooLarge};
    signature.emplace(reinterpret_cast<const char*>(buffer.data()), length);
    return std::nullopt;
}

// The read itself; allocations may throw, which readCard turns into a failure.
CardRead readWith(const std::string& path, const CardQuery& query) {
    const auto stopped = [&](const Stop& stop) { return CardRead{{}, std::nullopt, ReadFailure{stop.kind, stop.rv, path}}; };

    const ModuleStart module = loadAndInitialise(path);
    if (module.failure) return stopped(Stop{*module.failure, module.initializeResult.value_or(CKR_OK)});
    CK_FUNCTION_LIST& p11 = *module.functions;

    std::vector<CK_SLOT_ID> slots;
    if (const auto stop = listSlots(p11, CK_TRUE, slots)) return stopped(*stop);
    // After pcscd restarts under the process, the eID middleware's first slot list shows no token,
    // even with the card in its reader; asking once more finds it. A card there from the start costs
    // no extra call.
    if (slots.empty()) {
        if (const auto stop = listSlots(p11, CK_TRUE, slots)) return stopped(*stop);
    }
    const std::optional<CK_SESSION_HANDLE> session = openFirstSession(p11, slots);
    if (!session) return stopped(Stop{ReadFailureKind::noCard});
    SessionCloser closer(p11, *session);

    // Every data search before any certificate search: after a certificate search, the eID
    // middleware's data objects are read from the card again.
    std::vector<Found> found;
    if (const auto stop = appendEach(p11, *session, dataObjects, query.dataLabels, found)) return stopped(*stop);
    if (const auto stop = appendEach(p11, *session, certificateObjects, query.certificateLabels, found)) return stopped(*stop);
    CardRead read;
    if (const auto stop = readObjects(p11, *session, found, read.objects)) return stopped(*stop);
    if (query.challenge) {
        if (const auto stop = signChallenge(p11, *session, *query.challenge, read.cardSignature)) return stopped(*stop);
    }
    closer.close();
    return read;
}

SlotScan scanWith(const std::string& path) {
    const auto stopped = [&](const Stop& stop) { return SlotScan{{}, {}, ReadFailure{stop.kind, stop.rv, path}}; };
    const ModuleStart module = loadAndInitialise(path);
    if (module.failure) return stopped(Stop{*module.failure, module.initializeResult.value_or(CKR_OK)});
    SlotScan scan;
    std::vector<CK_SLOT_ID> listed;
    if (const auto stop = listSlots(*module.functions, CK_FALSE, listed)) return stopped(*stop);
    if (listed.size() > maxWatchedSlots) return stopped(Stop{ReadFailureKind::tooManyReaders});
    scan.slots.assign(listed.begin(), listed.end());
    if (const auto stop = listSlots(*module.functions, CK_TRUE, listed)) return stopped(*stop);
    scan.withToken.assign(listed.begin(), listed.end());
    return scan;
}

}  // namespace

std::string modulePath() {
    const char* configured = std::getenv("PYKCS11LIB");
    return configured != nullptr ? configured : defaultModuleName();
}

CardRead readCard(const CardQuery& query) {
    const std::string path = modulePath();
    // Counts and lengths are checked before anything is allocated for them; this is the net under
    // what no check foresaw, so that no answer of a module can end the process.
    try {
        return readWith(path, query);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return CardRead{{}, std::nullopt, ReadFailure{ReadFailureKind::memoryExhausted, answerTooLarge, path}};
}

SlotScan scanSlots() {
    const std::string path = modulePath();
    try {
        return scanWith(path);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return SlotScan{{}, {}, ReadFailure{ReadFailureKind::memoryExhausted, answerTooLarge, path}};
}

}  // namespace quillane::card
