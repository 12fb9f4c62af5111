/*
 * Builds the server's own answers from one base that sets the status and marks the server as
 * maker; failures add a plain-text body and end the connection.
 */
#include "http/server_answers.h"

#include <utility>

namespace quillane::http {
namespace {

Answer ownAnswer(std::string_view status) {
    Answer answer;
    answer.status = status;
    answer.maker = Answer::Maker::server;
    return answer;
}

// The status line's code and reason, in plain text, and the connection ends.
Answer failure(std::string_view status) {
    Answer answer = ownAnswer(status);
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = status;
    answer.closes = true;
    return answer;
}

}  // namespace

Answer badRequest() { return failure("400 Bad Request"); }

Answer headerTooLarge() { return failure("431 Request Header Fields Too Large"); }

Answer serviceUnavailable() { return failure("503 Service Unavailable"); }

Answer asteriskOptions() { return ownAnswer("200 OK"); }

// The location is used as given, so the caller must have escaped it.
Answer redirect(std::string location) {
    Answer answer = ownAnswer("301 Moved Permanently");
    answer.location = std::move(location);
    return answer;
}

// The body must already be JSON, since it is only labelled so here. Unlike failure, this does not
// set closes.
Answer forbidden(std::string_view body) {
    Answer answer = ownAnswer("403 Forbidden");
    answer.contentType = "application/json";
    answer.body = body;
    return answer;
}

}  // namespace quillane::http
