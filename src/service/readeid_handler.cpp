#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/logger.h"
#include "reader/card_reader.h"
#include "service/handlers.h"
#include "service/proof_read.h"
#include "service/read_result.h"

namespace quillane {

// On the executor of its first user. Never destroyed: the process ends while the loop may still use
// it.
reader::CardReader& cardReader(const boost::asio::any_io_executor& executor) {
    static auto* const reader = new reader::CardReader(executor, reader::readLimits(), failureDocument);
    return *reader;
}

boost::asio::awaitable<http::Answer> readeidHandler(http::RequestView) {
    logging::info("Reading data...");
    const auto executor = co_await boost::asio::this_coro::executor;
    std::string document = co_await cardReader(executor).read();
    logging::info("JSON data found", {{"jsonData", document}});
    co_return jsonAnswer(std::move(document));
}

boost::asio::awaitable<http::Answer> proofHandler(http::RequestView request) {
    const std::optional<std::string_view> nonce = nonceParameter(request.query);
    if (!nonce || !isValidNonce(*nonce)) {
        logging::info("Proof refused: the nonce is missing, repeated or malformed");
        http::Answer refused = jsonAnswer(failureDocument(badNonceMessage));
        refused.status = "400 Bad Request";
        co_return refused;
    }
    logging::info("Reading data with a proof...");
    const ProofRequest asked{std::string(request.origin.value_or("")), std::string(*nonce)};
    const auto executor = co_await boost::asio::this_coro::executor;
    std::string document = co_await cardReader(executor).readProof(encodeProofRequest(asked));
    // A proof holds the holder's files: the log gets its size only (the child logs how the read went).
    logging::info("Proof answered", {{"bytes", std::to_string(document.size())}});
    co_return jsonAnswer(std::move(document));
}

}  // namespace quillane
