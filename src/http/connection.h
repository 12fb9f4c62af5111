#pragma once
// One client connection: reads its requests in order, answers each, and closes it when a request
// asks for it, when the client goes away, or when the client takes too long over a step.
#include <boost/asio/ip/tcp.hpp>

#include "http/deadlines.h"
#include "http/budgets.h"
#include "http/router.h"
#include "http/time_limits.h"

namespace quillane::http {

// What the connections share. Outlives them.
struct ConnectionContext {
    const Router& router;
    const TimeLimits& limits;
    Deadlines& deadlines;
    Budgets& budgets;
};

// Serves the connection as a coroutine on the socket's executor, the event loop the context's
// deadlines belong to. Nothing escapes it: a failure of any kind closes this connection only.
void startConnection(boost::asio::ip::tcp::socket socket, ConnectionContext& context);

}  // namespace quillane::http
