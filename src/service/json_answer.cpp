/*
 * Builds the JSON answers the handlers share. Each starts from jsonAnswer, which leaves the status
 * at its default, so a failed read differs only in its body, while the other-user refusal sets its
 * own status.
 */
#include "service/json_answer.h"

#include <utility>

#include "document/read_record.h"

namespace quillane::service {

http::Answer jsonAnswer(std::string body) {
    http::Answer answer;
    answer.contentType = "application/json";
    answer.body = std::move(body);
    return answer;
}

http::Answer documentAnswer(reader::Outcome outcome) {
    return jsonAnswer(outcome.failure ? document::failureDocument(*outcome.failure) : std::move(outcome.payload));
}

http::Answer otherUserAnswer() {
    http::Answer answer = jsonAnswer(document::failureDocument("This service belongs to another user of this computer"));
    answer.status = "403 Forbidden";
    return answer;
}

}  // namespace quillane::service
