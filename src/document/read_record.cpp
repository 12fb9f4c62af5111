#include "document/read_record.h"

#include "card/pkcs11_errors.h"
#include "document/field_catalogue.h"

namespace quillane {
namespace {

constexpr const char* version = "1.0.9";
constexpr const char* noCardMessage = "Could not find any reader with a card inserted";

// "<context>pkcs11: 0x%X: %s"
std::string withError(const char* context, unsigned long rv) { return context + pkcs11ErrorText(rv); }

CardFields keptFields(const std::vector<CardObject>& objects) {
    CardFields fields;
    for (const CardObject& object : objects) {
        if (std::optional<std::string> text = encodeCardField(object.label, object.value)) {
            fields.insert_or_assign(object.label, std::move(*text));
        }
    }
    return fields;
}

}  // namespace

std::string failureMessage(const ReadFailure& failure) {
    const unsigned long rv = failure.rv;
    switch (failure.kind) {
        case ReadFailureKind::moduleNotLoaded: return "Failed to load middleware library: " + failure.modulePath;
        case ReadFailureKind::initializeFailed: return withError("Middleware not properly installed or initialized: ", rv);
        case ReadFailureKind::slotListFailed: return withError("Error getting slot list: ", rv);
        case ReadFailureKind::noCard: return noCardMessage;
        case ReadFailureKind::dataSearchInitFailed: return withError("Error initializing find objects: ", rv);
        case ReadFailureKind::dataSearchFailed: return withError("Error finding data objects: ", rv);
        case ReadFailureKind::certificateSearchInitFailed: return withError("Error initializing find certificate objects: ", rv);
        case ReadFailureKind::certificateSearchFailed: return withError("Error finding certificate objects: ", rv);
        case ReadFailureKind::keySearchInitFailed: return withError("Error initializing find key objects: ", rv);
        case ReadFailureKind::keySearchFailed: return withError("Error finding key objects: ", rv);
        case ReadFailureKind::signFailed: return withError("Error signing with the card's key: ", rv);
        case ReadFailureKind::memoryExhausted: return withError("Error reading card data: ", rv);
        case ReadFailureKind::answeredMoreThanACard:
            return "Error reading card data: the middleware answered more than a card holds";
        case ReadFailureKind::outOfDescriptors:
            return "Failed to load middleware library, the service has no file descriptor left: " + failure.modulePath;
    }
    return noCardMessage;
}

EIDData resultRecord(const CardRead& read) {
    if (read.failure) return {version, false, failureMessage(*read.failure), "", {}};
    return {version, true, "OK", "BE", keptFields(read.objects)};
}

EIDData failureRecord(std::string message) { return {version, false, std::move(message), "", {}}; }

std::string failureDocument(const std::string& message) { return failureRecord(message).MarshalJSON(); }

}  // namespace quillane
