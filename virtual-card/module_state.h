#pragma once
// What the module keeps between calls: one process-wide state behind one mutex. Calls that hang
// sleep outside it, so other threads go on meanwhile.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"
#include "card_loading.h"

namespace quillane::virtualcard {

struct Search {
    std::vector<CK_OBJECT_HANDLE> handles;
    std::size_t next = 0;
    std::optional<ObjectClass> objectClass;  // what the template asked for, for the fault qualifiers
    std::optional<std::string> label;
};

struct Signing {
    CardKeyPtr key;
};

struct Session {
    CardPtr card;  // the card as it was when the session opened
    std::optional<Search> search;
    std::optional<Signing> signing;
};

struct ModuleState {
    std::mutex mutex;
    bool initialized = false;
    CardPtr card;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE lastSession = 0;
};

ModuleState& state();

// Loads the card again and makes it the current one. A description that does not parse fails the
// call that read it (CKR_GENERAL_ERROR), notes it in the call's record and says why on stderr.
CK_RV reloadCard(CallRecord& record);

// The card loaded last; the sample card before any was loaded.
CardPtr currentCard();

bool isInitialized();

// The card the session was opened on; null for a session that does not exist.
CardPtr sessionCard(CK_SESSION_HANDLE handle);

}  // namespace quillane::virtualcard
