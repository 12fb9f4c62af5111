/*
 * Turns the outcome of a card read into the record behind the result document. resultRecord looks
 * at read.failure first: if set, failureMessage supplies the text and the objects are ignored; if
 * not, keptFields encodes the objects through the field catalogue. A document that comes out too
 * large is exchanged for a failure message in the same wording, which oversizedDocumentFailure
 * gets from failureMessage.
 */
#include "document/read_record.h"

#include "card/pkcs11_errors.h"
#include "document/field_catalogue.h"
#include "document/version.h"

namespace quillane::document {
namespace {

constexpr const char* version = projectVersion;
constexpr const char* noCardMessage = "Could not find any reader with a card inserted";

// "<context>pkcs11: 0x%X: %s"
std::string withError(const char* context, unsigned long rv) { return context + card::pkcs11ErrorText(rv); }

CardFields keptFields(const std::vector<card::CardObject>& objects) {
    CardFields fields;
    for (const card::CardObject& object : objects) {
        // An object whose label the catalogue does not know yields nothing here and is skipped
        // without an error.
        if (std::optional<std::string> text = encodeCardField(object.label, object.value)) {
            // insert would keep the first object of a label; insert_or_assign lets a later one
            // replace it.
            fields.insert_or_assign(object.label, std::move(*text));
        }
    }
    return fields;
}

}  // namespace

// The kind decides which other fields of failure count: modulePath for moduleNotLoaded and
// outOfDescriptors, rv for the kinds that go through withError, neither for the rest.
std::string failureMessage(const card::ReadFailure& failure) {
    const unsigned long rv = failure.rv;
    switch (failure.kind) {
        case card::ReadFailureKind::moduleNotLoaded: return "Failed to load middleware library: " + failure.modulePath;
        case card::ReadFailureKind::initializeFailed: return withError("Middleware not properly installed or initialized: ", rv);
        case card::ReadFailureKind::slotListFailed: return withError("Error getting slot list: ", rv);
        case card::ReadFailureKind::noCard: return noCardMessage;
        case card::ReadFailureKind::dataSearchInitFailed: return withError("Error initializing find objects: ", rv);
        case card::ReadFailureKind::dataSearchFailed: return withError("Error finding data objects: ", rv);
        case card::ReadFailureKind::certificateSearchInitFailed:
            return withError("Error initializing find certificate objects: ", rv);
        case card::ReadFailureKind::certificateSearchFailed: return withError("Error finding certificate objects: ", rv);
        case card::ReadFailureKind::keySearchInitFailed: return withError("Error initializing find key objects: ", rv);
        case card::ReadFailureKind::keySearchFailed: return withError("Error finding key objects: ", rv);
        case card::ReadFailureKind::signFailed: return withError("Error signing with the card's key: ", rv);
        case card::ReadFailureKind::memoryExhausted: return withError("Error reading card data: ", rv);
        case card::ReadFailureKind::answeredMoreThanACard:
            return "Error reading card data: the middleware answered more than a card holds";
        case card::ReadFailureKind::tooManyReaders:
            return "Too many card readers to watch: the middleware lists more than " + std::to_string(card::maxWatchedSlots);
        case card::ReadFailureKind::outOfDescriptors:
            return "Failed to load middleware library, the service has no file descriptor left: " + failure.modulePath;
    }
    // Reached only by a kind that matches no case. Without a default label, the compiler can warn
    // when a new enumerator is not handled above.
    return noCardMessage;
}

EIDData resultRecord(const card::CardRead& read) {
    // The values follow the member order of EIDData, so reordering its strings would swap them
    // with no compile error. The empty country and fields give the plain form with just version,
    // success and message.
    if (read.failure) return {version, false, failureMessage(*read.failure), "", {}};
    return {version, true, "OK", "BE", keptFields(read.objects)};
}

EIDData failureRecord(std::string message) { return {version, false, std::move(message), "", {}}; }

std::string failureDocument(const std::string& message) { return failureRecord(message).MarshalJSON(); }

std::optional<std::string> oversizedDocumentFailure(const std::string& document) {
    // The size is that of the finished JSON, escapes counted; a document of exactly
    // maxDocumentBytes still passes.
    if (document.size() <= maxDocumentBytes) return std::nullopt;
    // The code 0 and the empty path are never read, as this kind has a fixed message.
    return failureMessage({card::ReadFailureKind::answeredMoreThanACard, 0, {}});
}

}  // namespace quillane::document
