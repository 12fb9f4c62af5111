#pragma once
// One complete read of the card through the middleware's PKCS#11 module, read-only, no login.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

// One card object that carries a value: its CKA_LABEL and CKA_VALUE bytes as the module gave them.
struct CardObject {
    std::string label;
    std::string value;  // never empty
};

// Where a read stopped.
enum class ReadFailureKind {
    moduleNotLoaded,             // no library, no C_GetFunctionList export, no list or a list with a gap
    outOfDescriptors,            // the library could not be opened: the process had no descriptor left
    initializeFailed,            // C_Initialize
    slotListFailed,              // either C_GetSlotList, or a slot count the read cannot hold
    noCard,                      // no slot holds a token, or none accepts a session
    dataSearchInitFailed,        // C_FindObjectsInit for CKO_DATA
    dataSearchFailed,            // C_FindObjects for CKO_DATA
    certificateSearchInitFailed, // C_FindObjectsInit for CKO_CERTIFICATE
    certificateSearchFailed,     // C_FindObjects for CKO_CERTIFICATE
    memoryExhausted,             // what the module answered could not be held in memory after all
    answeredMoreThanACard,       // labels and values together beyond maxAnswerBytes
};

struct ReadFailure {
    ReadFailureKind kind;
    unsigned long rv = 0;     // the failing call's return value, where a call failed
    std::string modulePath;   // the module the read loaded, or tried to
};

// The data and certificate objects of the card, in the order the module listed them (data objects
// first); or where the read stopped.
struct CardRead {
    std::vector<CardObject> objects;
    std::optional<ReadFailure> failure;
};

// What one read holds at most of the module's answers, the kept labels and values together: far
// above any card (a real one answers about 20 KB), so that a faulty module costs its read at most this.
constexpr std::size_t maxAnswerBytes = std::size_t{1} << 20;

// Whether the answer holds objects of this label (byte for byte).
using LabelFilter = bool (*)(std::string_view label);

// Loads the module named by modulePath() and reads the labels of the card's data and certificate
// objects (at most 100 of each), and the value of each object whose label keeps accepts; no other
// value is asked for. Objects that cannot be read, are not kept or have no value are left out
// silently. Never throws, never logs, never ends the process, whatever the module answers.
CardRead readCard(LabelFilter keeps);

// PYKCS11LIB when it is set, even to the empty string; otherwise the platform's default module name.
std::string modulePath();

}  // namespace quillane
