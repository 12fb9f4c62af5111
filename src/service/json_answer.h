#pragma once
// The answers the handlers share.
#include <string>

#include "http/answer.h"
#include "reader/frames.h"

namespace quillane::service {

// A 200 answer with a JSON body; the server adds the Access-Control fields to every handler's answer.
http::Answer jsonAnswer(std::string body);

// A 200 answer with the document the reader child made, or the failure document of its message.
http::Answer documentAnswer(reader::Outcome outcome);

// The 403 to a caller of another user of this computer (or, on Windows, of another session), in
// place of any answer that touches the card.
http::Answer otherUserAnswer();

}  // namespace quillane::service
