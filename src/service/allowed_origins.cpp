#include "service/allowed_origins.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "logging/logger.h"
#include "document/read_record.h"
#include "text/ascii.h"

namespace quillane::service {
namespace {

// The message of every refused request's failure document, for the developer of the refused site:
// the loopback addresses it names are those of the service's port.
std::string refusalMessage(std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    return "This site is not allowed to use quillane on this computer: its administrator allows only the "
           "origins listed in the policy AllowedOrigins (Windows: HKLM\\Software\\Policies\\quillane; Linux: "
           "/etc/quillane/allowed-origins). A request without Origin must be sent to localhost" +
           suffix + ", 127.0.0.1" + suffix + " or [::1]" + suffix + ".";
}

std::optional<OriginList> testOriginList() {
    const char* path = std::getenv("QUILLANE_TEST_ALLOWED_ORIGINS");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return readOriginListFile(path);
}

// The origins of the list's well-formed entries; the others are logged.
std::vector<std::string> originsOf(const OriginList& list) {
    std::vector<std::string> origins;
    for (const std::string& entry : list.entries) {
        if (auto origin = http::originOfEntry(entry)) {
            origins.push_back(std::move(*origin));
        } else {
            logging::error("Ignoring a malformed allowed origin", {{"source", list.source}, {"entry", entry}});
        }
    }
    return origins;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& item : texts) text += (text.empty() ? "" : " ") + item;
    return text;
}

}  // namespace

std::optional<OriginList> readOriginListFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        return OriginList{path, {}, std::generic_category().message(error)};
    }
    std::string content;
    char chunk[4096];
    while (const std::size_t read = std::fread(chunk, 1, sizeof chunk, file)) content.append(chunk, read);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return OriginList{path, {}, "read error"};

    OriginList list{path, {}, {}};
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = text::trimmed(line.substr(0, line.find('#')));
        if (!line.empty()) list.entries.emplace_back(line);
    }
    return list;
}

std::optional<OriginList> originListInForce() {
    std::optional<OriginList> list = administratorOriginList();
    if (!list) list = testOriginList();
    return list;
}

http::OriginPolicy loadOriginPolicy(std::uint16_t port) { return originPolicyOf(originListInForce(), port); }

http::OriginPolicy originPolicyOf(const std::optional<OriginList>& list, std::uint16_t port) {
    if (!list) return {};
    if (!list->failure.empty()) {
        logging::error("Allowed origins unreadable: no origin is allowed", {{"source", list->source}, {"err", list->failure}});
    }
    std::vector<std::string> origins = originsOf(*list);
    logging::info("Allowed origins", {{"source", list->source}, {"origins", joined(origins)}});
    return http::OriginPolicy(std::move(origins), port, document::failureRecord(refusalMessage(port)).MarshalJSON());
}

}  // namespace quillane::service
