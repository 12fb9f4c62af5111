#include "service/card_read.h"

#include <optional>
#include <string>

#include "card/module_file.h"
#include "document/field_catalogue.h"
#include "document/read_record.h"
#include "logging/logger.h"

namespace quillane::service {

card::CardQuery readQuery() { return card::CardQuery{document::keptLabels(), document::keptLabels(), std::nullopt}; }

document::EIDData eid2dict() { return document::resultRecord(card::readCard(readQuery())); }

void explainMissingModule(document::EIDData& record) {
    // Of the failure texts, only a failed initialisation's holds this.
    if (record.Success || record.Message.find("Middleware not properly installed") == std::string::npos) return;
    const std::string path = card::modulePath();
    const std::optional<std::string> missing = card::missingFileError(path);
    if (!missing) return;
    logging::error("PKCS11 library not found", {{"libPath", path}, {"err", *missing}});
    record.Message = "PKCS11 library not found at " + path;
}

document::EIDData readRecord() {
    document::EIDData record = eid2dict();
    explainMissingModule(record);
    return record;
}

}  // namespace quillane::service
