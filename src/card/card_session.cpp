#include "card/card_session.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "card/field_catalogue.h"
#include "card/module_loader.h"

namespace quillane {
namespace {

constexpr CK_ULONG maxObjectsPerSearch = 100;

// No card object comes near this (the photo, the largest, is a few kilobytes). A module that claims
// more is faulty, and a zero-filled buffer of the claimed size could take the machine's memory.
constexpr CK_ULONG maxAttributeLength = CK_ULONG{1} << 20;

EIDData initialRecord() {
    EIDData record;
    record.EidreaderVersion = "1.0.9";
    record.Success = false;
    record.Message = "Could not find any reader with a card inserted";
    return record;
}

// Modules are not safe against two threads in their very first C_Initialize (SoftHSM2 crashes), so
// loading and initialising are serialised; everything after runs in parallel.
std::mutex moduleStartMutex;

// What a read holds of the module: the function list. Nothing to free, and by design nothing that
// finalises or unloads the module.
struct ModuleStart {
    CK_FUNCTION_LIST_PTR functions = nullptr;
    std::string failure;
};

ModuleStart loadAndInitialise(const std::string& path) {
    std::lock_guard lock(moduleStartMutex);
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (CK_C_GetFunctionList getFunctionList = loadGetFunctionList(path)) {
        getFunctionList(&functions);  // only the list it leaves behind counts
    }
    if (functions == nullptr) return {nullptr, "Failed to load middleware library: " + path};

    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    const CK_RV rv = functions->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return {nullptr, "Middleware not properly installed or initialized: " + pkcs11ErrorText(rv)};
    }
    return {functions, {}};
}

// Slots holding a token. The second call always gets an array, even for a count of zero, and the
// count it leaves is trusted only up to the array's size.
CK_RV listSlotsWithToken(CK_FUNCTION_LIST& p11, std::vector<CK_SLOT_ID>& slots) {
    CK_ULONG count = 0;
    CK_RV rv = p11.C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return rv;
    std::vector<CK_SLOT_ID> listed(std::max<CK_ULONG>(count, 1), 0);
    const CK_ULONG room = count;
    rv = p11.C_GetSlotList(CK_TRUE, listed.data(), &count);
    if (rv != CKR_OK) return rv;
    slots.assign(listed.begin(), listed.begin() + std::min(count, room));
    return CKR_OK;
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
    const char* initFailure;
    const char* findFailure;
};

constexpr ObjectSearch dataObjects{CKO_DATA, "Error initializing find objects: ", "Error finding data objects: "};
constexpr ObjectSearch certificateObjects{CKO_CERTIFICATE, "Error initializing find certificate objects: ",
                                          "Error finding certificate objects: "};

// Appends at most 100 handles of one object class, from a single C_FindObjects; returns the failure
// message, if any. A search that was started is always finished.
std::optional<std::string> appendObjects(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session,
                                         const ObjectSearch& search, std::vector<CK_OBJECT_HANDLE>& objects) {
    CK_ULONG objectClass = search.objectClass;
    CK_ATTRIBUTE classTemplate{CKA_CLASS, &objectClass, sizeof objectClass};
    CK_RV rv = p11.C_FindObjectsInit(session, &classTemplate, 1);
    if (rv != CKR_OK) return search.initFailure + pkcs11ErrorText(rv);

    std::array<CK_OBJECT_HANDLE, maxObjectsPerSearch> found{};
    CK_ULONG count = 0;
    rv = p11.C_FindObjects(session, found.data(), maxObjectsPerSearch, &count);
    p11.C_FindObjectsFinal(session);
    if (rv != CKR_OK) return search.findFailure + pkcs11ErrorText(rv);
    objects.insert(objects.end(), found.begin(), found.begin() + std::min(count, maxObjectsPerSearch));
    return std::nullopt;
}

struct LabelledValue {
    std::string label;
    std::string value;
};

// CKA_LABEL and CKA_VALUE of one object: lengths first, then the bytes into zero-filled buffers. An
// attribute the module calls unavailable reads as empty; nothing for a failed call, a length beyond
// maxAttributeLength or a buffer that cannot be had.
std::optional<LabelledValue> readLabelAndValue(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session,
                                               CK_OBJECT_HANDLE object) {
    std::array<CK_ATTRIBUTE, 2> attributes{{{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}}};
    if (p11.C_GetAttributeValue(session, object, attributes.data(), CK_ULONG{attributes.size()}) != CKR_OK) {
        return std::nullopt;
    }

    std::array<std::unique_ptr<unsigned char[]>, 2> buffers;
    std::array<CK_ULONG, 2> sizes{};
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        if (attributes[i].ulValueLen > maxAttributeLength) return std::nullopt;
        // A valid pointer even for length 0; no throw when memory runs short.
        buffers[i].reset(new (std::nothrow) unsigned char[attributes[i].ulValueLen]());
        if (!buffers[i]) return std::nullopt;
        sizes[i] = attributes[i].ulValueLen;
        attributes[i].pValue = buffers[i].get();
    }
    if (p11.C_GetAttributeValue(session, object, attributes.data(), CK_ULONG{attributes.size()}) != CKR_OK) {
        return std::nullopt;
    }

    auto valueOf = [&](std::size_t i) {
        if (!buffers[i] || attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::string();
        const char* bytes = reinterpret_cast<const char*>(buffers[i].get());
        return std::string(bytes, std::min(attributes[i].ulValueLen, sizes[i]));
    };
    return LabelledValue{valueOf(0), valueOf(1)};
}

// Keeps every object whose value is not empty and whose label the catalogue knows; of several under
// one label, the last wins.
CardFields readCardFields(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session,
                          const std::vector<CK_OBJECT_HANDLE>& objects) {
    CardFields fields;
    for (CK_OBJECT_HANDLE object : objects) {
        std::optional<LabelledValue> read = readLabelAndValue(p11, session, object);
        if (!read || read->value.empty()) continue;
        if (std::optional<std::string> text = encodeCardField(read->label, read->value)) {
            fields.insert_or_assign(std::move(read->label), std::move(*text));
        }
    }
    return fields;
}

}  // namespace

std::string modulePath() {
    const char* configured = std::getenv("PYKCS11LIB");
    return configured != nullptr ? configured : defaultModuleName();
}

EIDData eid2dict() {
    EIDData record = initialRecord();

    const ModuleStart module = loadAndInitialise(modulePath());
    if (module.functions == nullptr) {
        record.Message = module.failure;
        return record;
    }
    CK_FUNCTION_LIST& p11 = *module.functions;

    std::vector<CK_SLOT_ID> slots;
    if (CK_RV rv = listSlotsWithToken(p11, slots); rv != CKR_OK) {
        record.Message = "Error getting slot list: " + pkcs11ErrorText(rv);
        return record;
    }
    const std::optional<CK_SESSION_HANDLE> session = openFirstSession(p11, slots);
    if (!session) return record;
    SessionCloser closer(p11, *session);

    std::vector<CK_OBJECT_HANDLE> objects;
    for (const ObjectSearch* search : {&dataObjects, &certificateObjects}) {
        if (std::optional<std::string> failure = appendObjects(p11, *session, *search, objects)) {
            record.Message = std::move(*failure);
            return record;
        }
    }
    CardFields fields = readCardFields(p11, *session, objects);
    closer.close();

    record.Success = true;
    record.Message = "OK";
    record.EidreaderCountry = "BE";
    record.ExtraFields = std::move(fields);
    return record;
}

}  // namespace quillane
