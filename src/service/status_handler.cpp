#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"
#include "service/handlers.h"

namespace quillane {
namespace {

// The liveness object as the JSON writer gives it, with the streaming encoder's line feed; it holds
// nothing to escape.
constexpr std::string_view livenessBody = "{\"success\":true}\n";

}  // namespace

http::Answer jsonAnswer(std::string body) {
    http::Answer answer;
    answer.contentType = "application/json";
    answer.body = std::move(body);
    return answer;
}

http::Answer statusHandler() {
    logging::info("Status requested");
    return jsonAnswer(std::string(livenessBody));
}

}  // namespace quillane
