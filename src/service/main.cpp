// quillane: reads the Belgian eID card for web pages of this computer, on http://localhost:4001.
// Started with reader::readerChildArgument, the same program is the service's reader child; with
// service::diagnoseArgument, it prints the diagnostics report and exits.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "http/caller_owner.h"
#include "http/server.h"
#include "logging/logger.h"
#include "reader/card_reader.h"
#include "reader/child.h"
#include "service/allowed_origins.h"
#include "service/card_events.h"
#include "service/child_work.h"
#include "service/diagnostics.h"
#include "service/handlers.h"
#include "service/json_answer.h"
#include "service/startup.h"

using namespace quillane;

int main(int argc, char** argv) {
    service::preparePlatform();
    if (argc == 2 && std::string_view(argv[1]) == reader::readerChildArgument) {
        reader::runReaderChild(service::childWork());
    }
    if (argc == 2 && std::string_view(argv[1]) == service::diagnoseArgument) return service::runDiagnose();
    if (service::isPortInUse(service::port)) {
        logging::info("Port is already in use. Exiting...");
        std::exit(1);
    }
    logging::info("Starting quillane server");

    // Everything below lives on the one event loop, for the life of the process: main never
    // returns, so none of it is destroyed while a handler may still be suspended on the loop.
    boost::asio::io_context loop{1};  // one thread: no locking inside the loop
    reader::CardReader reader(loop.get_executor(), reader::readLimits());
    service::CardEvents events(reader, loop.get_executor());
    http::Budgets budgets;
    http::prepareCallerLookups();
    std::optional<service::OriginList> origins = service::originListInForce();
    service::Diagnostics diagnostics(reader, origins, service::ReportPlace::service);

    // The catch-all answers every other path, "/" among them.
    const std::uint16_t port = service::portNumber(service::port);
    http::Router router(service::statusHandler, port, service::otherUserAnswer(), service::originPolicyOf(origins, port));
    router.handle("/status", service::statusHandler);
    router.handle("/readeid", [&reader](http::RequestView request) { return service::readeidHandler(reader, request); });
    router.handle("/readeid/proof", [&reader](http::RequestView request) { return service::proofHandler(reader, request); });
    router.handle("/diagnostics",
                  [&diagnostics](http::RequestView request) { return service::diagnosticsHandler(diagnostics, request); });
    router.handle("/events", [&events](http::Stream& stream, http::RequestView request, bool head) {
        return service::eventsHandler(events, stream, request, head);
    });

    logging::info("Starting server", {{"port", service::port}});
    const std::string failure = http::listenAndServe(loop, port, router, budgets);
    logging::fatal("Server failed: " + failure);
}
