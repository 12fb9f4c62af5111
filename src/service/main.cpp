// quillane: reads the Belgian eID card for web pages of this computer, on http://localhost:4001.
#include <cstdlib>
#include <string>

#include "http/server.h"
#include "logging/logger.h"
#include "service/allowed_origins.h"
#include "service/handlers.h"
#include "service/startup.h"

using namespace quillane;

int main() {
    preparePlatform();
    if (isPortInUse(port)) {
        logging::info("Port is already in use. Exiting...");
        std::exit(1);
    }
    logging::info("Starting quillane server");

    http::Router router;
    router.handle("/", statusHandler);
    router.handle("/status", statusHandler);
    router.handle("/readeid", readeidHandler, http::Runs::onWorker);  // a read blocks for seconds

    const http::OriginPolicy origins = loadOriginPolicy(portNumber(port));
    logging::info("Starting server", {{"port", port}});
    const std::string failure = http::listenAndServe(portNumber(port), router, origins);
    logging::fatal("Server failed: " + failure);
}
