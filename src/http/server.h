#pragma once
// The HTTP/1.1 server: loopback listeners, every connection a coroutine on one event loop; handlers
// that wait do so as coroutines on that loop.
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

#include "http/budgets.h"
#include "http/router.h"

namespace quillane::http {

// Serves on loop, run on the calling thread, until accepting fails for good; returns that failure's
// text, or the listen failure's when the listeners cannot be opened. Never returns otherwise.
// Every request goes through the router, and its read buffer beyond a small allowance is charged to
// budget. The loop, the router, the budget and whatever the routes use must outlive the process's
// end: handlers may still be suspended on the loop when serving ends.
std::string listenAndServe(boost::asio::io_context& loop, std::uint16_t port, const Router& router, Budgets& budgets);

}  // namespace quillane::http
