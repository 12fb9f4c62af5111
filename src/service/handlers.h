#pragma once
// The service's request handlers.
#include <optional>
#include <string>

#include "http/answer.h"
#include "http/router.h"
#include "http/stream.h"
#include "reader/card_reader.h"

namespace quillane {

// A 200 answer with a JSON body; the server adds the Access-Control fields to every handler's answer.
http::Answer jsonAnswer(std::string body);

// Answers the liveness object {"success":true} and a line feed.
http::Answer statusHandler();

// Reads the card (in the reader child) and answers the result document; a failed read is reported
// inside it.
boost::asio::awaitable<http::Answer> readeidHandler(http::RequestView request);

// Reads the card with a proof for the query's nonce and the request's origin (proof_read.h). A
// nonce that is missing, given twice or malformed gets 400 and a failure document, with no read.
boost::asio::awaitable<http::Answer> proofHandler(http::RequestView request);

// The reader and card events as an event stream (card_events.h); at most maxEventStreams at once,
// a 503 with a failure document beyond them. A HEAD request gets the stream's fields only.
boost::asio::awaitable<std::optional<http::Answer>> eventsHandler(http::Stream& stream, bool head);

// The one card reader of the service, which reads and card events share.
reader::CardReader& cardReader(const boost::asio::any_io_executor& executor);

}  // namespace quillane
