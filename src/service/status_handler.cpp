#include "json/json_string.h"
#include "logging/logger.h"
#include "service/handlers.h"

namespace quillane {

void setResponseHeaders(http::ResponseWriter& writer) {
    writer.setHeader("Content-Type", "application/json");
    writer.setHeader("Access-Control-Allow-Origin", "*");
    writer.setHeader("Access-Control-Allow-Methods", "GET, OPTIONS");
    writer.setHeader("Access-Control-Allow-Headers", "Content-Type");
}

void statusHandler(http::ResponseWriter& writer, const http::Request&) {
    logging::info("Status requested");
    std::string body = "{";
    json::appendString(body, "success");
    body += ":true}\n";
    setResponseHeaders(writer);
    writer.write(body);
}

}  // namespace quillane
