// Card reads one at a time through the module named by PYKCS11LIB, for bench/chain.py: each line on
// standard input starts one read, whose outcome and wall time go to standard output as
// "ok|failed <objects kept> <wall µs>".
//   chain_read new     the service's read: readCard(readQuery()), one search per kept label
//   chain_read old     the read before it searched by label: one search by class for data objects and
//                      one for certificates, each object's label, the value of kept labels only
//   chain_read proof   the service's proof read (proofQuery): the signed files and the kept labels as data objects,
//                      then the card key's signature over a fixed origin and nonce
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/card_session.h"
#include "card/pkcs11.h"
#include "document/field_catalogue.h"
#include "document/proof.h"
#include "service/proof_read.h"
#include "service/card_read.h"

namespace {

// The old read, written out with the module's own calls, since the service no longer makes it. Kept
// as close to what it was as the counts need: same calls, same order, same limit of 100 per search.
class OldRead {
public:
    bool load() {
        const char* path = std::getenv("PYKCS11LIB");
        void* library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (library == nullptr) return false;
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        if (getFunctionList == nullptr || getFunctionList(&p11_) != CKR_OK || p11_ == nullptr) return false;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = p11_->C_Initialize(&args);
        return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }

    // The objects kept, or nothing when a call the read depends on failed.
    std::optional<std::size_t> read() {
        CK_ULONG count = 0;
        if (p11_->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return std::nullopt;
        std::vector<CK_SLOT_ID> slots(count);
        if (p11_->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count == 0) return std::nullopt;
        CK_SESSION_HANDLE session = 0;
        if (p11_->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return std::nullopt;

        std::vector<CK_OBJECT_HANDLE> handles;
        if (!search(session, CKO_DATA, handles) || !search(session, CKO_CERTIFICATE, handles)) {
            p11_->C_CloseSession(session);
            return std::nullopt;
        }
        std::size_t kept = 0;
        for (const CK_OBJECT_HANDLE handle : handles) {
            const std::optional<std::string> label = attribute(session, handle, CKA_LABEL);
            if (!label || !quillane::document::keepsLabel(*label)) continue;
            const std::optional<std::string> value = attribute(session, handle, CKA_VALUE);
            if (value && !value->empty()) ++kept;
        }
        p11_->C_CloseSession(session);
        return kept;
    }

private:
    bool search(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, std::vector<CK_OBJECT_HANDLE>& handles) {
        CK_ATTRIBUTE classOnly{CKA_CLASS, &objectClass, sizeof objectClass};
        if (p11_->C_FindObjectsInit(session, &classOnly, 1) != CKR_OK) return false;
        std::array<CK_OBJECT_HANDLE, 100> found{};
        CK_ULONG count = 0;
        const CK_RV rv = p11_->C_FindObjects(session, found.data(), found.size(), &count);
        p11_->C_FindObjectsFinal(session);
        if (rv != CKR_OK) return false;
        handles.insert(handles.end(), found.begin(), found.begin() + std::min<CK_ULONG>(count, found.size()));
        return true;
    }

    // Length first, then the bytes, as the service asks.
    std::optional<std::string> attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE asked{type, nullptr, 0};
        if (p11_->C_GetAttributeValue(session, handle, &asked, 1) != CKR_OK) return std::nullopt;
        if (asked.ulValueLen == CK_UNAVAILABLE_INFORMATION || asked.ulValueLen > (CK_ULONG{1} << 20)) return std::nullopt;
        std::string bytes(asked.ulValueLen, '\0');
        asked.pValue = bytes.data();
        if (p11_->C_GetAttributeValue(session, handle, &asked, 1) != CKR_OK) return std::nullopt;
        bytes.resize(std::min<CK_ULONG>(asked.ulValueLen, bytes.size()));
        return bytes;
    }

    CK_FUNCTION_LIST_PTR p11_ = nullptr;
};

// The service's own, with a fixed origin and nonce: the challenge's value changes nothing the card
// is asked.
quillane::card::CardQuery proofQuery() {
    return quillane::service::proofQuery({"https://bench.example", "AAECAwQFBgcICQoLDA0ODw"});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode != "new" && mode != "old" && mode != "proof") {
        std::cerr << "usage: chain_read new|old|proof (one read per line of standard input)\n";
        return 2;
    }
    OldRead old;
    if (mode == "old" && !old.load()) {
        std::cerr << "chain_read: cannot load and initialise the module named by PYKCS11LIB\n";
        return 1;
    }
    const quillane::card::CardQuery query = mode == "proof" ? proofQuery() : quillane::service::readQuery();
    for (std::string line; std::getline(std::cin, line);) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::size_t> kept;
        if (mode == "old") {
            kept = old.read();
        } else {
            const quillane::card::CardRead read = quillane::card::readCard(query);
            // A proof read without the card's signature would not cost what the service's costs.
            if (!read.failure && (mode != "proof" || read.cardSignature)) kept = read.objects.size();
        }
        const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::cout << (kept ? "ok " : "failed ") << kept.value_or(0) << ' ' << wall.count() << std::endl;
    }
    return 0;
}
