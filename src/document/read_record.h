#pragma once
// The record of a read, and the failure texts it carries.
#include <cstddef>
#include <optional>
#include <string>

#include "card/card_session.h"
#include "document/eid_data.h"

namespace quillane::document {

// The record of a read: version "1.0.9", success true, "OK", country "BE" and the kept card fields;
// or success false and the failure's message. Of several objects under one label the last one wins.
EIDData resultRecord(const card::CardRead& read);

// A failure document's record: version "1.0.9", success false and the message.
EIDData failureRecord(std::string message);

// The result document of a read that failed with message: failureRecord(message) as JSON.
std::string failureDocument(const std::string& message);

// The failure's message, e.g. "Error getting slot list: pkcs11: 0x30: CKR_DEVICE_ERROR".
std::string failureMessage(const card::ReadFailure& failure);

// The most a read's document may hold, escapes included: a card's answers, at most
// card::maxAnswerBytes, may grow six times as JSON (every byte a "\u003c"), and the document is what
// a client that does not read makes the service hold.
constexpr std::size_t maxDocumentBytes = card::maxAnswerBytes;

// The message of a module that answered more than a card holds, when document passes
// maxDocumentBytes; nothing otherwise.
std::optional<std::string> oversizedDocumentFailure(const std::string& document);

}  // namespace quillane::document
