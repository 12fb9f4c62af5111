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
namespace {

// A read waiting its turn is dropped once its client has left: a real card spends seconds on it.
reader::CardReader::Wanted whileTheClientStays(const http::RequestView& request) {
    if (!request.clientLeft) return {};
    return [left = request.clientLeft] { return !left(); };
}

// Whether the read was dropped unread; its answer goes to nobody, and the log says only that.
bool dropped(const reader::Outcome& outcome) {
    if (outcome.failure != reader::droppedMessage()) return false;
    logging::info("Read dropped: its client left before its turn");
    return true;
}

}  // namespace

boost::asio::awaitable<http::Answer> readeidHandler(reader::CardReader& reader, http::RequestView request) {
    logging::info("Reading data...");
    reader::Outcome outcome = co_await reader.read(whileTheClientStays(request));
    const bool nobodyWaits = dropped(outcome);
    http::Answer answer = documentAnswer(std::move(outcome));
    if (!nobodyWaits) logging::info("JSON data found", {{"jsonData", answer.body}});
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
    reader::Outcome outcome = co_await reader.readProof(encodeProofRequest(asked), whileTheClientStays(request));
    const bool nobodyWaits = dropped(outcome);
    http::Answer answer = documentAnswer(std::move(outcome));
    // A proof holds the holder's files: the log gets its size only (the child logs how the read went).
    if (!nobodyWaits) logging::info("Proof answered", {{"bytes", std::to_string(answer.body.size())}});
    co_return answer;
}

}  // namespace quillane::service
