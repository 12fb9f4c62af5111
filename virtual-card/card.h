#pragma once
// The card that the virtual module presents: its readers, its objects and the faults it injects.
#include "card/pkcs11.h"
#include "card_key.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::virtualcard {

enum class ObjectClass { data, certificate, privateKey };

std::string_view className(ObjectClass objectClass);  // "data", "certificate" or "key"

struct CardObject {
    ObjectClass objectClass = ObjectClass::data;
    std::string label;
    std::string value;
    // Faults of C_GetAttributeValue on this object: "first" is a call without buffers, "second" one with.
    std::optional<CK_RV> firstReadResult;
    std::optional<CK_RV> secondReadResult;
    bool labelUnavailable = false;  // CK_UNAVAILABLE_INFORMATION with CKR_OK
    bool valueUnavailable = false;
    std::optional<CK_ULONG> claimedValueLength;       // reported by a call with buffers; only what fits is written
    std::optional<CK_ULONG> claimedFirstValueLength;  // reported by the length query (no buffers)
    // When set, CKA_VALUE is this many bytes: value repeated. Made on each read, never held.
    std::size_t filledValueLength = 0;
    CardKeyPtr key;  // what a private key object signs with
};

// A call that ends the process instead of answering: a crash (a write through a null pointer: SIGSEGV,
// an access violation), exit(code) or abort(). With a marker path, only the call that creates the
// marker file does so, once over all processes.
struct Termination {
    enum class Kind { crash, exit, abort };
    Kind kind = Kind::crash;
    int code = 0;
    std::string onceMarker;
};

struct Slot {
    bool hasToken = true;
    CK_RV openSessionResult = CKR_OK;
};

// How long a call sleeps before its work: at most `most`; with whileFile, only while that file exists.
struct Hang {
    std::chrono::milliseconds most{0};
    std::string whileFile;
};

// Calls are named by function, optionally qualified: the class searched ("data", "certificate",
// "key") and then the label searched for the object searches, "first" or "second" for C_GetSlotList
// and C_GetAttributeValue (without / with buffers). The most qualified entry that matches wins.
struct Card {
    std::vector<Slot> slots{Slot{}};
    std::vector<CardObject> objects;  // object handle = position + 1
    std::map<std::string, CK_RV, std::less<>> callResults;
    std::map<std::string, Hang, std::less<>> callHangs;
    std::map<std::string, Termination, std::less<>> callTerminations;
    std::map<std::string, std::size_t, std::less<>> callPrints;          // bytes the call writes to stdout and to stderr
    std::map<std::string, std::size_t, std::less<>> callAllocations;     // bytes the call allocates, touches and keeps
    std::map<std::string, std::chrono::seconds, std::less<>> callForks;  // how long the forked process sleeps
    std::map<ObjectClass, CK_ULONG> claimedFindCounts;                   // C_FindObjects reports this count
    std::optional<CK_ULONG> claimedSlotCount;                            // C_GetSlotList without an array reports this count
    std::set<std::string, std::less<>> nullEntries;                      // functions left out of the function list (null)
    bool ignoreLabelInSearch = false;                                    // a search answers every object of the class

    using Label = std::optional<std::string>;
    std::optional<CK_RV> resultFor(std::string_view function, std::string_view qualifier = {}, const Label& label = {}) const;
    const Hang* hangFor(std::string_view function, std::string_view qualifier = {}, const Label& label = {}) const;
    std::chrono::seconds forkFor(std::string_view function, std::string_view qualifier = {}, const Label& label = {}) const;
    std::size_t printFor(std::string_view function, std::string_view qualifier = {}, const Label& label = {}) const;
    std::size_t allocationFor(std::string_view function, std::string_view qualifier = {}, const Label& label = {}) const;
    const Termination* terminationFor(std::string_view function, std::string_view qualifier = {}, const Label& label = {}) const;
};

// The key of a call in the fault tables: "<function>", "<function> <qualifier>", or, for a search by
// label, "<function> <qualifier>\n<label>": no function or qualifier holds a line break, so the label
// may hold any byte.
std::string faultKey(std::string_view function, std::string_view qualifier = {}, const Card::Label& label = {});

// The card of a fictitious holder, with every identity field the middleware presents, the files an
// applet-1.8 card holds signed, and its Card key where this build can sign.
const Card& sampleCard();

}  // namespace quillane::virtualcard
