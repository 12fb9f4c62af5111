/*
 * Turns what the card reader returned into the result record, its JSON document and the slot
 * list's payload. A read goes from readQuery through readCard to resultRecord, which either keeps
 * the card's fields or words the failure; readRecord then refines the message for a missing
 * module. Read failures and slot failures share failureMessage, so both are worded alike.
 */
#include "service/read_result.h"

#include <algorithm>

#include "card/pkcs11_errors.h"
#include "document/field_catalogue.h"
#include "logging/logger.h"
#include "reader/slot_list.h"
#include "service/file_status.h"
#include "service/version.h"

namespace quillane {
namespace {

constexpr const char* version = projectVersion;
constexpr const char* noCardMessage = "Could not find any reader with a card inserted";

// "<context>pkcs11: 0x%X: %s"
std::string withError(const char* context, unsigned long rv) { return context + pkcs11ErrorText(rv); }

// An object that encodeCardField gives no text for is skipped, so it neither adds a field nor
// removes the text of an earlier object with its label. Otherwise a later object overwrites an
// earlier one.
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
    // Without a default case, a compiler can warn when a new kind has no message here. The return
    // after the switch serves a value that matches no case.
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
    // A failure outweighs any objects already read: the record then has no country and no fields.
    if (read.failure) return {version, false, failureMessage(*read.failure), "", {}};
    return {version, true, "OK", "BE", keptFields(read.objects)};
}

namespace {

// A module that failed to initialise may simply be missing from the working directory: say so,
// naming the path the read used, taken literally.
void explainMissingModule(const CardRead& read, EIDData& record) {
    // Other failures keep their message. The record must be the one made from this same read,
    // since only its message is replaced.
    if (!read.failure || read.failure->kind != ReadFailureKind::initializeFailed) return;
    const std::string& path = read.failure->modulePath;
    const auto missing = missingFileError(path);
    // The file is there, so the message with the PKCS#11 error code stays.
    if (!missing) return;
    logging::error("PKCS11 library not found", {{"libPath", path}, {"err", *missing}});
    record.Message = "PKCS11 library not found at " + path;
}

}  // namespace

EIDData failureRecord(std::string message) { return {version, false, std::move(message), "", {}}; }

// No challenge, so a plain read asks for no signature.
CardQuery readQuery() { return CardQuery{keptLabels(), keptLabels(), std::nullopt}; }

// Stops at resultRecord: unlike readRecord, it keeps the initialisation error even where the
// module's file is missing.
EIDData eid2dict() { return resultRecord(readCard(readQuery())); }

EIDData readRecord(const CardRead& read) {
    EIDData record = resultRecord(read);
    explainMissingModule(read, record);
    return record;
}

std::string readDocument() { return readRecord(readCard(readQuery())).MarshalJSON(); }

std::string slotListPayload() {
    const SlotScan scan = scanSlots();
    reader::SlotList list;
    // With a failure the list of readers stays empty; without one, an empty list means that the
    // scan found no slots.
    if (scan.failure) {
        list.failure = failureMessage(*scan.failure);
    } else {
        for (const unsigned long slot : scan.slots) {
            // Slots 0 and 1 with a token in 1 only give {0, false} and {1, true}, in the order of
            // the scan.
            const bool card = std::find(scan.withToken.begin(), scan.withToken.end(), slot) != scan.withToken.end();
            list.readers.push_back({slot, card});
        }
    }
    return reader::encodeSlotList(list);
}

std::string failureDocument(const std::string& message) { return failureRecord(message).MarshalJSON(); }

}  // namespace quillane
