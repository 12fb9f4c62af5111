#pragma once
// What the reader child's black-box tests share: a folder for the virtual card's description, markers
// and call log; the service on it; and the service's reader children, found in /proc.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "process_status.h"

namespace quillane::test {

namespace fs = std::filesystem;

inline const std::string liveness = "{\"success\":true}\n";

inline std::string failureDocument(std::string_view message) {
    return "{\"eidreader_version\":\"1.0.9\",\"success\":false,\"message\":\"" + std::string(message) + "\"}";
}

inline const std::string childEnded = failureDocument("Card reading process ended unexpectedly: pkcs11: 0x30: CKR_DEVICE_ERROR");
inline const std::string tookTooLong = failureDocument("Card read took too long: pkcs11: 0x50: CKR_FUNCTION_CANCELED");
inline const std::string tooMany = failureDocument("Too many card reads at once: pkcs11: 0xB1: CKR_SESSION_COUNT");

// A folder of its own for the card description, markers and call log; the description is written
// afresh by each case, and the child reads it at its next C_Initialize.
class CardFolder {
public:
    CardFolder() : path_(fs::temp_directory_path() / ("quillane-reader-" + std::to_string(getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
        describe("sample\n");
    }
    ~CardFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    void describe(const std::string& text) const { std::ofstream(description()) << text; }
    std::string description() const { return (path_ / "card.txt").string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline ServiceOptions onCard(const CardFolder& card, const std::string& readLimits = "60000,60000") {
    ServiceOptions options;
    options.environment["PYKCS11LIB"] = virtualCardModule();
    options.environment["QUILLANE_VIRTUAL_CARD"] = card.description();
    options.environment["QUILLANE_VIRTUAL_CARD_LOG"] = card.file("calls.log");
    options.environment["QUILLANE_TEST_READ_LIMITS"] = readLimits;
    return options;
}

inline const std::string& sampleDocument() {
    static const std::string sample = readFile(fixture("sample-card-document.json"));
    return sample;
}

// The reader children of the service: started with the child's argument, the service's children;
// under Wine, which starts a Windows process in a session of its own, those of the service's
// executable (named by its Windows path).
inline std::vector<pid_t> readerChildren(pid_t service) {
    std::string executable = serviceCommand().back();
    std::replace(executable.begin(), executable.end(), '/', '\\');
    std::vector<pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (pid == service || processState(pid) == 'Z') continue;
        std::string command = readFile("/proc/" + name + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("--reader-child") == std::string::npos) continue;
        if (underWine() ? command.find(executable) != std::string::npos : statusField(pid, "PPid") == service) {
            children.push_back(pid);
        }
    }
    return children;
}

// Zombie children of the service: ended, and never reaped.
inline long zombieChildren(pid_t service) {
    long zombies = 0;
    for (const pid_t child : childrenOf(service)) zombies += processState(child) == 'Z';
    return zombies;
}

// How each ended child was reported ("signal 11", "exit status 3").
inline std::vector<std::string> endings(const Service& service) {
    std::vector<std::string> found;
    for (const auto& line : service.logLines()) {
        if (logField(line, "msg") == "Card reading process ended") found.push_back(logField(line, "status").value_or(""));
    }
    return found;
}

inline std::vector<std::string> callLines(const CardFolder& card, std::string_view call) {
    std::vector<std::string> lines;
    std::ifstream log(card.file("calls.log"));
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with(std::string(call) + " ")) lines.push_back(line);
    }
    return lines;
}

}  // namespace quillane::test
