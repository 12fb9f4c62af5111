#include "http/caller_gate.h"

#include "http/caller_owner.h"
#include "logging/logger.h"

namespace quillane::http {

bool CallerGate::admits(const boost::asio::ip::tcp::socket& socket) {
    if (admitted_) return *admitted_;
    boost::system::error_code clientError;
    boost::system::error_code serviceError;
    const auto client = socket.remote_endpoint(clientError);
    const auto service = socket.local_endpoint(serviceError);
    // Without its endpoints the connection's owner cannot be asked for: refused like any unknown.
    const CallerFacts facts = clientError || serviceError ? CallerFacts{} : lookUpCaller(client, service);
    const CallerVerdict verdict = ownerVerdict(facts);
    if (!verdict.admitted) logging::info("Caller refused: not this service's user", {{"caller", verdict.who}});
    admitted_ = verdict.admitted;
    return verdict.admitted;
}

}  // namespace quillane::http
