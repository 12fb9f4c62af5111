#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"
#include "reader/card_reader.h"
#include "service/handlers.h"
#include "service/json_answer.h"
#include "service/proof_read.h"
#include "document/read_record.h"

namespace quillane::service {

boost::asio::awaitable<http::Answer> readeidHandler(reader::CardReader& reader, http::RequestView) {
    logging::info("Reading data...");
    http::Answer answer = documentAnswer(co_await reader.read());
    logging::info("JSON data found", {{"jsonData", answer.body}});
    co_return answer;
}

boost::asio::awaitable<http::Answer> proofHandler(reader::CardReader& reader, http::RequestView request) {
    const std::optional<std::string_view> nonce = nonceParameter(request.query);
    if (!nonce || !isValidNonce(*nonce)) {
        logging::info("Proof refused: the nonce is missing, repeated or malformed");
        http::Answer refused = jsonAnswer(document::failureDocument(badNonceMessage));
        refused.status = "400 Bad Request";
        co_return refused;
    }
    logging::info("Reading data with a proof...");
    const ProofRequest asked{std::string(request.origin.value_or("")), std::string(*nonce)};
    http::Answer answer = documentAnswer(co_await reader.readProof(encodeProofRequest(asked)));
    // A proof holds the holder's files: the log gets its size only (the child logs how the read went).
    logging::info("Proof answered", {{"bytes", std::to_string(answer.body.size())}});
    co_return answer;
}

}  // namespace quillane::service
