#include "service/card_read.h"

#include <optional>
#include <string>

#include "card/module_file.h"
#include "document/field_catalogue.h"
#include "document/read_record.h"
#include "logging/logger.h"

namespace quillane {

CardQuery readQuery() { return CardQuery{keptLabels(), keptLabels(), std::nullopt}; }

EIDData eid2dict() { return resultRecord(readCard(readQuery())); }

void explainMissingModule(EIDData& record) {
    // Of the failure texts, only a failed initialisation's holds this.
    if (record.Success || record.Message.find("Middleware not properly installed") == std::string::npos) return;
    const std::string path = modulePath();
    const std::optional<std::string> missing = missingFileError(path);
    if (!missing) return;
    logging::error("PKCS11 library not found", {{"libPath", path}, {"err", *missing}});
    record.Message = "PKCS11 library not found at " + path;
}

EIDData readRecord() {
    EIDData record = eid2dict();
    explainMissingModule(record);
    return record;
}

}  // namespace quillane
