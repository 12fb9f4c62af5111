#include <string_view>

#include "logging/logger.h"
#include "service/handlers.h"

namespace quillane {
namespace {

// The liveness object as the JSON writer gives it, with the streaming encoder's line feed; it holds
// nothing to escape.
constexpr std::string_view livenessBody = "{\"success\":true}\n";

}  // namespace

void setResponseHeaders(http::ResponseWriter& writer) {
    writer.setHeader("Content-Type", "application/json");
    writer.setHeader("Access-Control-Allow-Origin", "*");
    writer.setHeader("Access-Control-Allow-Methods", "GET, OPTIONS");
    writer.setHeader("Access-Control-Allow-Headers", "Content-Type");
}

void statusHandler(http::ResponseWriter& writer, const http::Request&) {
    logging::info("Status requested");
    setResponseHeaders(writer);
    writer.write(livenessBody);
}

}  // namespace quillane
