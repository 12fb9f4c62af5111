#pragma once
// The answer to a read: what the card reader returned, as the result record.
#include "card/card_session.h"
#include "document/eid_data.h"

namespace quillane {

// The record of a read: version "1.0.9", success true, "OK", country "BE" and the kept card fields;
// or success false and the failure's message. Of several objects under one label the last one wins.
EIDData resultRecord(const CardRead& read);

// A failure document's record: version "1.0.9", success false and the message.
EIDData failureRecord(std::string message);

// The failure's message, e.g. "Error getting slot list: pkcs11: 0x30: CKR_DEVICE_ERROR".
std::string failureMessage(const ReadFailure& failure);

// What a read asks of the card: each kept label as a data object, then as a certificate.
CardQuery readQuery();

// One whole read of the card, as its record: resultRecord(readCard(readQuery())).
EIDData eid2dict();

// The record of a read as the read endpoint answers it: resultRecord, and for a module that failed
// to initialise because its file is missing, "PKCS11 library not found at <path>" (logged with the
// system's reason).
EIDData readRecord(const CardRead& read);

// One whole read of the card as the finished result document: readRecord of readQuery()'s read. The
// reader child, the tools and the bench all make the document here.
std::string readDocument();

// One look at the slots (scanSlots) as the reader child's answer: the readers and their cards, or
// the failure's message.
std::string slotListPayload();

// The result document of a read that failed with message: failureRecord(message) as JSON.
std::string failureDocument(const std::string& message);

}  // namespace quillane
