#pragma once
// One whole read of the card, as the read endpoint makes it.
#include "card/card_session.h"
#include "document/eid_data.h"

namespace quillane::service {

// What a read asks of the card: each kept label as a data object, then as a certificate.
card::CardQuery readQuery();

// One whole read of the card, as its record: resultRecord(readCard(readQuery())).
document::EIDData eid2dict();

// A module that failed to initialise may simply be missing from the working directory: for a failed
// record whose message says so, when nothing exists at modulePath() (taken literally), logs why and
// makes the message "PKCS11 library not found at <path>". Leaves every other record as it is.
void explainMissingModule(document::EIDData& record);

// The record of one read as the read endpoint answers it: eid2dict() with explainMissingModule.
document::EIDData readRecord();

}  // namespace quillane::service
