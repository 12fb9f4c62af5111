#pragma once
// What the module says about itself and its readers, for a support report: never a token's serial
// number or label, nor anything of the card's objects.
#include <optional>
#include <string>
#include <vector>

namespace quillane::card {

struct VersionNumber {
    unsigned major = 0;
    unsigned minor = 0;
};

// C_GetInfo's answer, its texts without the blank padding.
struct LibraryInfo {
    VersionNumber cryptokiVersion;
    std::string manufacturer;
    std::string description;
    VersionNumber libraryVersion;
};

// C_GetTokenInfo's answer, without the serial number and the label.
struct TokenInfo {
    std::string model;
    std::string manufacturer;
    unsigned long flags = 0;
};

struct SlotInfo {
    unsigned long id = 0;
    unsigned long infoResult = 0;  // C_GetSlotInfo's return value; the fields below only when 0
    std::string description;
    std::string manufacturer;
    unsigned long flags = 0;
    bool tokenPresent = false;
    std::optional<unsigned long> tokenResult;  // C_GetTokenInfo's return value, when a token is present
    std::optional<TokenInfo> token;
};

struct ModuleInfo {
    std::string path;
    bool loaded = false;  // the library opened, exported C_GetFunctionList and gave a whole list
    std::optional<unsigned long> initializeResult;
    std::optional<unsigned long> infoResult;  // C_GetInfo's return value
    std::optional<LibraryInfo> library;
    std::optional<unsigned long> slotListResult;  // C_GetSlotList's, when it failed
    std::vector<SlotInfo> slots;
};

// Loads and initialises the module of modulePath() as a read does, then asks it C_GetInfo and, for
// every slot, C_GetSlotInfo and C_GetTokenInfo. Never throws, never logs.
ModuleInfo inspectModule();

}  // namespace quillane::card
