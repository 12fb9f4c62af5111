#pragma once
// One complete read of the card through the middleware's PKCS#11 module, read-only, no login.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::card {

// One card object that carries a value: its CKA_LABEL and CKA_VALUE bytes as the module gave them.
struct CardObject {
    std::string label;
    std::string value;  // never empty
};

// Where a read stopped.
enum class ReadFailureKind {
    moduleNotLoaded,              // no library, no C_GetFunctionList export, no list or a list with a gap
    outOfDescriptors,             // the library could not be opened: the process had no descriptor left
    initializeFailed,             // C_Initialize
    slotListFailed,               // either C_GetSlotList, or a slot count the read cannot hold
    noCard,                       // no slot holds a token, or none accepts a session
    dataSearchInitFailed,         // C_FindObjectsInit for CKO_DATA
    dataSearchFailed,             // C_FindObjects for CKO_DATA
    certificateSearchInitFailed,  // C_FindObjectsInit for CKO_CERTIFICATE
    certificateSearchFailed,      // C_FindObjects for CKO_CERTIFICATE
    keySearchInitFailed,          // C_FindObjectsInit for the card's key
    keySearchFailed,              // C_FindObjects for the card's key
    signFailed,                   // C_SignInit or C_Sign with the card's key
    memoryExhausted,              // what the module answered could not be held in memory after all
    answeredMoreThanACard,        // labels and values together beyond maxAnswerBytes
    tooManyReaders,               // a look at more slots than maxWatchedSlots
};

struct ReadFailure {
    ReadFailureKind kind;
    unsigned long rv = 0;    // the failing call's return value, where a call failed
    std::string modulePath;  // the module the read loaded, or tried to
};

// What the card's basic key signs: a SHA-384 hash.
using Challenge = std::array<unsigned char, 48>;

// What one read asks of the card. Through the eID middleware a search by class alone reads every
// file of the card, and any attribute of a certificate reads its file, while a search by class and
// label reads only the file that holds the label: so the read searches label by label.
struct CardQuery {
    std::vector<std::string_view> dataLabels;         // one data-object search each, in this order
    std::vector<std::string_view> certificateLabels;  // then one certificate search each
    // Then, when set, the card's key (CKO_PRIVATE_KEY labelled "Card") signs it with CKM_ECDSA.
    std::optional<Challenge> challenge;
};

// The objects the searches found, in search order (each search's in the module's order), data
// objects first; for a challenge, the card key's signature, or nothing when the card has no such
// key; or where the read stopped.
struct CardRead {
    std::vector<CardObject> objects;
    std::optional<std::string> cardSignature;
    std::optional<ReadFailure> failure;
};

// What one read holds at most of the module's answers, the kept labels and values together: far
// above any card (a real one answers about 20 KB), so that a faulty module costs its read at most this.
constexpr std::size_t maxAnswerBytes = std::size_t{1} << 20;

// The most slots a look at the slots follows: far beyond any computer's readers, and small enough
// that comparing two looks and sending them to every stream stays cheap.
constexpr std::size_t maxWatchedSlots = 1024;

// Loads the module named by modulePath(), opens a read-only session on the first slot that accepts
// one and runs the query's searches (at most 100 objects each). Of each object found, its label
// and, when the label is the one searched for, its value: an object a module answers for another
// label, one that cannot be read or one without a value is left out silently. Never throws, never
// logs, never ends the process, whatever the module answers.
CardRead readCard(const CardQuery& query);

// The readers (slots) the module lists and whether each holds a card; or where the scan stopped
// (moduleNotLoaded, initializeFailed, slotListFailed, tooManyReaders or memoryExhausted).
struct SlotScan {
    std::vector<unsigned long> slots;      // every slot, in the module's order
    std::vector<unsigned long> withToken;  // the slots holding a token
    std::optional<ReadFailure> failure;
};

// One look at the slots, as a watch does it about once a second: C_GetSlotList without an array
// (which makes a module refresh its list), with one, then the same for the slots with a token.
// Never C_WaitForSlotEvent. Never throws, never logs, whatever the module answers.
SlotScan scanSlots();

// PYKCS11LIB when it is set, even to the empty string; otherwise the platform's default module name.
std::string modulePath();

}  // namespace quillane::card
