/*
 * Keeps one process-wide state and hands out shared card pointers under its mutex, so a caller can
 * go on using a card after a reload replaces it.
 */
#include "module_state.h"

#include <cstdio>

namespace quillane::virtualcard {

ModuleState& state() {
    static ModuleState moduleState;
    return moduleState;
}

CK_RV reloadCard(CallRecord& record) {
    // Loading runs before the lock is taken, and a failure leaves the previous card current.
    auto loaded = loadCard();
    if (!loaded.card) {
        std::fprintf(stderr, "virtual-card: %s\n", loaded.error.c_str());
        record.text("description", "invalid");
        return CKR_GENERAL_ERROR;
    }
    std::lock_guard lock(state().mutex);
    state().card = std::move(loaded.card);
    return CKR_OK;
}

CardPtr currentCard() {
    std::lock_guard lock(state().mutex);
    // The empty owner gives a non-null pointer that never deletes the static sample card.
    return state().card ? state().card : CardPtr(CardPtr{}, &sampleCard());
}

bool isInitialized() {
    std::lock_guard lock(state().mutex);
    return state().initialized;
}

CardPtr sessionCard(CK_SESSION_HANDLE handle) {
    std::lock_guard lock(state().mutex);
    const auto session = state().sessions.find(handle);
    return session == state().sessions.end() ? nullptr : session->second.card;
}

}  // namespace quillane::virtualcard
