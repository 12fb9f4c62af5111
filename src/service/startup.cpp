/*
 * Takes the port from an address and tries to listen on it.
 */
#include "service/startup.h"

#include <charconv>

#include "http/listener.h"

namespace quillane::service {

std::uint16_t portNumber(std::string_view address) {
    std::uint16_t number = 0;
    // Without a colon, npos + 1 wraps to 0 and the whole text is read.
    const std::string_view digits = address.substr(address.find(':') + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return number;
}

bool isPortInUse(std::string_view address) {
    boost::asio::io_context io;
    return http::openListeners(io, portNumber(address)).error.has_value();
}

}  // namespace quillane::service
