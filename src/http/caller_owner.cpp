/*
 * Judges a lookup's facts in order, refusing at the first check that fails and putting the reason
 * in who.
 */
#include "http/caller_owner.h"

namespace quillane::http {

CallerVerdict ownerVerdict(const CallerFacts& facts) {
    switch (facts.lookup) {
        case CallerFacts::Lookup::failed: return {false, "owner lookup failed"};
        case CallerFacts::Lookup::notFound: return {false, "owner not found"};
        case CallerFacts::Lookup::found: break;
    }
    const std::string who = std::string(facts.kind) + " " + std::to_string(facts.caller);
    if (facts.caller != facts.own) return {false, who};
    // An empty sameUser is not equal to false, so a matching id alone then admits.
    if (facts.sameUser == false) return {false, who + ", another user"};
    return {true, {}};
}

}  // namespace quillane::http
