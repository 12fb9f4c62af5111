#pragma once
// The service's request handlers and the header set both put on their answers.
#include "http/router.h"
#include "http/stream.h"
#include "reader/card_reader.h"

namespace quillane {

// "Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
// "Access-Control-Allow-Headers": any web origin may call the service from the user's browser.
void setResponseHeaders(http::ResponseWriter& writer);

// Answers the liveness object {"success":true} and a line feed.
void statusHandler(http::ResponseWriter& writer, const http::Request& request);

// Reads the card (in the reader child) and answers the result document; a failed read is reported
// inside it.
boost::asio::awaitable<void> readeidHandler(http::ResponseWriter& writer, const http::Request& request);

// The reader and card events as an event stream (card_events.h); at most maxEventStreams at once,
// a 503 with a failure document beyond them. A HEAD request gets the header fields only.
boost::asio::awaitable<void> eventsHandler(http::ResponseWriter& writer, http::Stream& stream, const http::Request& request);

// The one card reader of the service, which reads and card events share.
reader::CardReader& cardReader(const boost::asio::any_io_executor& executor);

}  // namespace quillane
