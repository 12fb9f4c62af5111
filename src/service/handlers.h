#pragma once
// The service's request handlers and the header set both put on their answers.
#include "http/router.h"

namespace quillane {

// "Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
// "Access-Control-Allow-Headers": any web origin may call the service from the user's browser.
void setResponseHeaders(http::ResponseWriter& writer);

// Answers the liveness object {"success":true} and a line feed.
void statusHandler(http::ResponseWriter& writer, const http::Request& request);

// Reads the card (in the reader child) and answers the result document; a failed read is reported
// inside it.
boost::asio::awaitable<void> readeidHandler(http::ResponseWriter& writer, const http::Request& request);

}  // namespace quillane
