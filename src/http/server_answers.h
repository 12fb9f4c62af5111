#pragma once
// The answers the server makes by itself, without a handler (Answer::Maker::server).
#include <string>
#include <string_view>

#include "http/answer.h"

namespace quillane::http {

// Answers that end the connection.
Answer badRequest();
Answer headerTooLarge();
// The memory for requests not yet whole, which all connections share, is spent.
Answer serviceUnavailable();

// The empty 200 to "OPTIONS *".
Answer asteriskOptions();
// 301 to location, which the router made (router.h).
Answer redirect(std::string location);
// 403 to a request the administrator's origin list refuses: a JSON body and no Access-Control field,
// so that a refused page can read nothing of it.
Answer forbidden(std::string_view body);

}  // namespace quillane::http
