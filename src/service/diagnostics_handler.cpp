/*
 * Answers a diagnostics request: the coroutine suspends until the whole report is made, then sends
 * it as JSON.
 */
#include "logging/logger.h"
#include "service/diagnostics.h"
#include "service/handlers.h"
#include "service/json_answer.h"

namespace quillane::service {

boost::asio::awaitable<http::Answer> diagnosticsHandler(Diagnostics& diagnostics, http::RequestView) {
    logging::info("Diagnostics requested");
    co_return jsonAnswer(toJson(co_await diagnostics.report()));
}

}  // namespace quillane::service
