#include "card.h"

namespace quillane::virtualcard {
namespace {

template <typename Value>
const Value* lookup(const std::map<std::string, Value, std::less<>>& table, std::string_view function,
                    std::string_view qualifier) {
    if (!qualifier.empty()) {
        const auto qualified = table.find(std::string(function) + ' ' + std::string(qualifier));
        if (qualified != table.end()) return &qualified->second;
    }
    const auto plain = table.find(function);
    return plain == table.end() ? nullptr : &plain->second;
}

}  // namespace

std::string_view className(ObjectClass objectClass) {
    return objectClass == ObjectClass::data ? "data" : "certificate";
}

std::optional<CK_RV> Card::resultFor(std::string_view function, std::string_view qualifier) const {
    const CK_RV* result = lookup(callResults, function, qualifier);
    return result ? std::optional<CK_RV>(*result) : std::nullopt;
}

std::chrono::milliseconds Card::hangFor(std::string_view function, std::string_view qualifier) const {
    const auto* hang = lookup(callHangs, function, qualifier);
    return hang ? *hang : std::chrono::milliseconds{0};
}

const Termination* Card::terminationFor(std::string_view function, std::string_view qualifier) const {
    return lookup(callTerminations, function, qualifier);
}

}  // namespace quillane::virtualcard
