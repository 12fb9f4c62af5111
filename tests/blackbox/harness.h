#pragma once
// Black-box test support: starts the real service binary and talks raw HTTP to it over sockets.
// The command under test is QUILLANE_SERVICE_COMMAND when set (e.g. "wine /path/quillane.exe"),
// otherwise the quillane binary of this build.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillane::test {

using namespace std::chrono_literals;

// Moves this test program into a network namespace of its own (when the system allows it), so that
// port 4001 belongs to this program's services only and no other test or copy can interfere.
void enterPrivateNetwork();

struct ServiceOptions {
    // Variables to set (a value) or to remove (nullopt) in the service's environment.
    std::map<std::string, std::optional<std::string>> environment;
    std::string workingDirectory;              // empty: a fresh temporary folder
    std::vector<std::string> arguments;        // after the command's own
    std::optional<std::string> standardInput;  // all it reads there (4 KiB at most), then the end; nothing: /dev/null
    std::string standardOutput;                // a file to write standard output to; empty: /dev/null
    bool closeStandardError = false;
    int standardError = -1;  // a descriptor to give the service as standard error; -1: the log file
    bool waitUntilServing = true;
    long descriptorLimit = 0;      // RLIMIT_NOFILE of the service, soft and hard; 0: inherited
    long descriptorSoftLimit = 0;  // the soft RLIMIT_NOFILE alone, below the inherited hard one; 0: inherited
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The exit status once the process has ended within the limit; nothing while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = 20s);
    void kill();
    // What the service wrote to standard error so far, split into lines (line feeds removed).
    std::vector<std::string> logLines() const;
    // Waits until the log holds at least count lines.
    std::vector<std::string> waitForLogLines(std::size_t count, std::chrono::milliseconds limit = 10s) const;
    pid_t pid() const { return pid_; }
    const std::string& workingDirectory() const { return workingDirectory_; }

private:
    void startRelay();
    void stopRelay();
    pid_t pid_ = -1;
    pid_t relayPid_ = -1;  // the Windows relay under Wine (wineRelay), while the service serves
    std::string logPath_;
    std::string workingDirectory_;
    bool ownsWorkingDirectory_ = false;
    std::optional<int> exitStatus_;
};

// The virtual card module the service should load (QUILLANE_VIRTUAL_CARD_MODULE overrides the one
// of this build, e.g. the DLL under Wine).
std::string virtualCardModule();
// Options that start the service on the virtual card: the sample card, or the card a description
// file names.
ServiceOptions onVirtualCard(std::optional<std::string> description = std::nullopt);
// A file under tests/fixtures.
std::string fixture(std::string_view name);
// The whole content of a file.
std::string readFile(const std::string& path);

// The command that runs the service, split into arguments.
std::vector<std::string> serviceCommand();
bool underWine();

// Under Wine, the relay that carries the suite's connections to the service (QUILLANE_WINE_CALLER,
// tests/windows/windows_caller.cpp): Wine names no owner of a Linux program's connection, and the
// service refuses an unnamed caller on every route that touches the card. While a serving Service
// has its relay, connections to port 4001 go to the relay's port instead. Nothing outside Wine.
std::optional<std::string> wineRelay();
constexpr unsigned short relayPort = 4002;

struct Response {
    std::string statusLine;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::string raw;  // every byte of the answer as received

    std::optional<std::string> header(std::string_view name) const;
    bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

// A raw TCP connection to the service.
class Connection {
public:
    // direct: to the port itself, never through the relay under Wine (see wineRelay).
    explicit Connection(const std::string& host = "127.0.0.1", unsigned short port = 4001, bool direct = false);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Reads one answer: framed by Content-Length, chunked, or by the connection closing. A HEAD
    // answer has no body whatever its header fields say.
    std::optional<Response> read(bool head = false, std::chrono::milliseconds limit = 20s);
    // True when the server closed the connection (reads end of stream within the limit).
    bool closedByServer(std::chrono::milliseconds limit = 5s);
    void close();
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffered_;
    bool ended_ = false;
};

// Sends one request on a new connection and reads one answer.
std::optional<Response> exchange(std::string_view request, const std::string& host = "127.0.0.1", bool head = false);
// A GET request for target with a Host field.
std::string get(std::string_view target, std::string_view method = "GET", std::string_view version = "HTTP/1.1");

// The field "key" of a logfmt line, unquoted; nothing when absent.
std::optional<std::string> logField(std::string_view line, std::string_view key);

}  // namespace quillane::test
