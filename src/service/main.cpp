// quillane: reads the Belgian eID card for web pages of this computer, on http://localhost:4001.
// Started with reader::readerChildArgument, the same program is the service's reader child.
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/server.h"
#include "logging/logger.h"
#include "reader/child.h"
#include "service/allowed_origins.h"
#include "service/handlers.h"
#include "service/proof_read.h"
#include "service/read_result.h"
#include "service/startup.h"

using namespace quillane;

int main(int argc, char** argv) {
    preparePlatform();
    if (argc == 2 && std::string_view(argv[1]) == reader::readerChildArgument) reader::runReaderChild({readDocument, slotListPayload, readProofDocument});
    if (isPortInUse(port)) {
        logging::info("Port is already in use. Exiting...");
        std::exit(1);
    }
    logging::info("Starting quillane server");

    http::Router router(statusHandler);  // every other path, "/" among them
    router.handle("/status", statusHandler);
    router.handle("/readeid", readeidHandler);
    router.handle("/readeid/proof", proofHandler);
    router.handle("/events", eventsHandler);

    const http::OriginPolicy origins = loadOriginPolicy(portNumber(port));
    logging::info("Starting server", {{"port", port}});
    const std::string failure = http::listenAndServe(portNumber(port), router, origins);
    logging::fatal("Server failed: " + failure);
}
