#include <string>

#include "document/field_catalogue.h"
#include "logging/logger.h"
#include "service/file_status.h"
#include "service/handlers.h"
#include "service/read_result.h"

namespace quillane {
namespace {

// A module that failed to initialise may simply be missing from the working directory: say so,
// naming the path the read used, taken literally.
void explainMissingModule(const CardRead& read, EIDData& record) {
    if (!read.failure || read.failure->kind != ReadFailureKind::initializeFailed) return;
    const std::string& path = read.failure->modulePath;
    const auto missing = missingFileError(path);
    if (!missing) return;
    logging::error("PKCS11 library not found", {{"libPath", path}, {"err", *missing}});
    record.Message = "PKCS11 library not found at " + path;
}

}  // namespace

void readeidHandler(http::ResponseWriter& writer, const http::Request&) {
    logging::info("Reading data...");
    const CardRead read = readCard(keepsLabel);
    EIDData record = resultRecord(read);
    explainMissingModule(read, record);
    const std::string document = record.MarshalJSON();
    logging::info("JSON data found", {{"jsonData", document}});
    setResponseHeaders(writer);
    writer.write(document);
}

}  // namespace quillane
