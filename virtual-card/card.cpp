/*
 * Finds the fault injected into a call by searching one of the card's tables, each a map from a
 * text key to a value. The public queries differ only in the table they read and in what they
 * answer when nothing matches. They share one search, which builds its keys with the same function
 * that is declared for naming entries, so both sides agree on the format.
 */
#include "card.h"

namespace quillane::virtualcard {
namespace {

// The most qualified entry: function, class and label; function and class; function alone.
template <typename Value>
const Value* lookup(const std::map<std::string, Value, std::less<>>& table, std::string_view function, std::string_view qualifier,
                    const Card::Label& label) {
    const auto find = [&](const std::string& key) {
        const auto found = table.find(key);
        return found == table.end() ? nullptr : &found->second;
    };
    // The first hit ends the search whatever its value, so a specific entry of 0 switches off a
    // general one for that case.
    if (!qualifier.empty() && label) {
        if (const Value* value = find(faultKey(function, qualifier, label))) return value;
    }
    if (!qualifier.empty()) {
        if (const Value* value = find(faultKey(function, qualifier))) return value;
    }
    return find(faultKey(function));
}

}  // namespace

std::string_view className(ObjectClass objectClass) {
    switch (objectClass) {
        case ObjectClass::data: return "data";
        case ObjectClass::certificate: return "certificate";
        case ObjectClass::privateKey: return "key";
    }
    // Reached only by a value outside the enum; as a qualifier, the empty name leaves the function
    // alone.
    return {};
}

std::string faultKey(std::string_view function, std::string_view qualifier, const Card::Label& label) {
    std::string key(function);
    if (!qualifier.empty()) key.append(" ").append(qualifier);
    // A present but empty label still adds the line break, so its key differs from the one without
    // a label.
    if (!qualifier.empty() && label) key.append("\n").append(*label);
    return key;
}

std::optional<CK_RV> Card::resultFor(std::string_view function, std::string_view qualifier, const Label& label) const {
    // An entry of CKR_OK stays distinct from no entry.
    const CK_RV* result = lookup(callResults, function, qualifier, label);
    return result ? std::optional<CK_RV>(*result) : std::nullopt;
}

const Hang* Card::hangFor(std::string_view function, std::string_view qualifier, const Label& label) const {
    // Points into the card's own map, so it is valid only while that entry exists.
    return lookup(callHangs, function, qualifier, label);
}

std::chrono::seconds Card::forkFor(std::string_view function, std::string_view qualifier, const Label& label) const {
    const auto* sleep = lookup(callForks, function, qualifier, label);
    return sleep ? *sleep : std::chrono::seconds{0};
}

std::size_t Card::printFor(std::string_view function, std::string_view qualifier, const Label& label) const {
    const auto* bytes = lookup(callPrints, function, qualifier, label);
    return bytes ? *bytes : 0;
}

std::size_t Card::allocationFor(std::string_view function, std::string_view qualifier, const Label& label) const {
    const auto* bytes = lookup(callAllocations, function, qualifier, label);
    return bytes ? *bytes : 0;
}

const Termination* Card::terminationFor(std::string_view function, std::string_view qualifier, const Label& label) const {
    return lookup(callTerminations, function, qualifier, label);
}

}  // namespace quillane::virtualcard
