#include <string>

#include "card/card_session.h"
#include "card/file_status.h"
#include "logging/logger.h"
#include "service/handlers.h"

namespace quillane {
namespace {

// A module that failed to initialise may simply be missing from the working directory: say so,
// naming the path as the service looked it up.
void explainMissingModule(EIDData& record) {
    if (record.Success || record.Message.find("Middleware not properly installed") == std::string::npos) return;
    const std::string path = modulePath();
    const auto missing = missingFileError(path);
    if (!missing) return;
    logging::error("PKCS11 library not found", {{"libPath", path}, {"err", *missing}});
    record.Message = "PKCS11 library not found at " + path;
}

}  // namespace

void readeidHandler(http::ResponseWriter& writer, const http::Request&) {
    logging::info("Reading data...");
    EIDData record = eid2dict();
    explainMissingModule(record);
    const auto marshalled = record.MarshalJSON();
    if (!marshalled.document) {
        logging::fatal("Failed to marshal data", {{"err", "json: error calling MarshalJSON for type EIDData: " + marshalled.error}});
    }
    logging::info("JSON data found", {{"jsonData", *marshalled.document}});
    setResponseHeaders(writer);
    writer.write(*marshalled.document);
}

}  // namespace quillane
