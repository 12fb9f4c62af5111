#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/logger.h"
#include "reader/card_reader.h"
#include "service/handlers.h"
#include "service/read_result.h"

namespace quillane {

// On the executor of its first user. Never destroyed: the process ends while the loop may still use
// it.
reader::CardReader& cardReader(const boost::asio::any_io_executor& executor) {
    static auto* const reader = new reader::CardReader(executor, reader::readLimits(), failureDocument);
    return *reader;
}

boost::asio::awaitable<http::Answer> readeidHandler() {
    logging::info("Reading data...");
    const auto executor = co_await boost::asio::this_coro::executor;
    std::string document = co_await cardReader(executor).read();
    logging::info("JSON data found", {{"jsonData", document}});
    co_return jsonAnswer(std::move(document));
}

}  // namespace quillane
