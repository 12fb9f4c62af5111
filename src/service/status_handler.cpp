#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"
#include "service/handlers.h"
#include "service/json_answer.h"

namespace quillane::service {
namespace {

// The liveness object as the JSON writer gives it, with the streaming encoder's line feed; it holds
// nothing to escape.
constexpr std::string_view livenessBody = "{\"success\":true}\n";

}  // namespace

http::Answer statusHandler() {
    logging::info("Status requested");
    return jsonAnswer(std::string(livenessBody));
}

}  // namespace quillane::service
