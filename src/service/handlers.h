#pragma once
// The service's request handlers. Each takes the objects it works with first; the route table
// (main.cpp) binds them.
#include <optional>

#include "http/answer.h"
#include "http/router.h"
#include "http/stream.h"
#include "reader/card_reader.h"
#include "service/card_events.h"
#include "service/diagnostics.h"

namespace quillane::service {

// Answers the liveness object {"success":true} and a line feed.
http::Answer statusHandler();

// Reads the card (in the reader child) and answers the result document; a failed read is reported
// inside it.
boost::asio::awaitable<http::Answer> readeidHandler(reader::CardReader& reader, http::RequestView request);

// Reads the card with a proof for the query's nonce and the request's origin (proof_read.h). A
// nonce that is missing, given twice or malformed gets 400 and a failure document, with no read.
boost::asio::awaitable<http::Answer> proofHandler(reader::CardReader& reader, http::RequestView request);

// The reader and card events as an event stream (card_events.h); at most maxEventStreams at once
// and maxEventStreamsPerOrigin from one origin, a 503 with a failure document beyond them. A HEAD
// request gets the stream's fields only.
boost::asio::awaitable<std::optional<http::Answer>> eventsHandler(CardEvents& events, http::Stream& stream,
                                                                  http::RequestView request, bool head);

// The diagnostics report (diagnostics.h) as JSON; the module's part comes from the reader child.
boost::asio::awaitable<http::Answer> diagnosticsHandler(Diagnostics& diagnostics, http::RequestView request);

}  // namespace quillane::service
