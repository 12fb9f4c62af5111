/*
 * Runs a service program as a child process for black-box tests and speaks HTTP to it over plain
 * TCP sockets, so a test can check exact bytes, exit status and log lines. A Service prepares
 * folders and environment, forks, sets up the child's descriptors and limits, and may then probe
 * port 4001 until the server answers. A Connection gathers what it receives in one buffer, from
 * which read() cuts one response at a time. Under Wine a relay process can stand in between; a
 * flag shared by the file then sends ordinary connections to the relay's port instead of 4001. The
 * network namespace has to be entered before a service starts, because children inherit it.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../fuzz/utf8_reference.h"

extern char** environ;

namespace quillane::test {
namespace {

std::string temporaryFolder(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the same string then holds the real
    // folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return std::filesystem::temp_directory_path().string();
    return pattern;
}

// Splits at white space only and knows no quoting, so a word cannot itself contain a blank.
std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream words(text);
    std::vector<std::string> out;
    for (std::string word; words >> word;) out.push_back(word);
    return out;
}

// Builds the child's environment from this process's own. A change without a value removes the
// variable; one with a value sets or replaces it. With A unset and B given as 1, inherited entries
// for A and B are both dropped, then B=1 is appended, so no name appears twice.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The whole name up to the equals sign is compared, so a change to PATH leaves PATHS
        // alone.
        if (!changes.contains(text.substr(0, text.find('=')))) out.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void enterPrivateNetwork() {
    // Wine's sockets are made by its wineserver, in the namespace the server runs in: the Wine suite
    // (scripts/test-windows) puts itself and its wineserver in one private namespace instead, whose
    // loopback may still be down.
    if (!underWine() && unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "note: no private network namespace (%s); using the machine's loopback\n", std::strerror(errno));
        return;
    }
    // The socket carries no traffic: the interface requests merely need some socket to be made on.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(probe, SIOCGIFFLAGS, &request) == 0) {
        // A new namespace starts with its loopback down. The flags were read first so that only
        // the up bit changes.
        request.ifr_flags |= IFF_UP;
        ioctl(probe, SIOCSIFFLAGS, &request);
    }
    close(probe);
}

std::vector<std::string> serviceCommand() {
    // A variable that is set but empty counts as unset.
    if (const char* command = std::getenv("QUILLANE_SERVICE_COMMAND"); command && *command) return splitWords(command);
    return {QUILLANE_BIN};
}

std::string virtualCardModule() {
    if (const char* module = std::getenv("QUILLANE_VIRTUAL_CARD_MODULE"); module && *module) return module;
#ifdef VIRTUAL_CARD_MODULE
    return VIRTUAL_CARD_MODULE;
#else
    return {};
#endif
}

// Without a description the variable is removed from the service's environment, not set to an
// empty value.
ServiceOptions onVirtualCard(std::optional<std::string> description) {
    ServiceOptions options;
    options.environment["PYKCS11LIB"] = virtualCardModule();
    options.environment["QUILLANE_VIRTUAL_CARD"] = description;
    return options;
}

std::string fixture(std::string_view name) { return std::string(QUILLANE_TEST_FIXTURES) + "/" + std::string(name); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool underWine() {
    const auto command = serviceCommand();
    return !command.empty() && command.front().find("wine") != std::string::npos;
}

std::optional<std::string> wineRelay() {
    const char* relay = std::getenv("QUILLANE_WINE_CALLER");
    if (!underWine() || !relay || !*relay) return std::nullopt;
    return relay;
}

namespace {
bool relaying = false;  // a serving Service has its relay running
}  // namespace

Service::Service(ServiceOptions options) {
    // Remembered for the destructor, which deletes the working directory only if it was made here.
    ownsWorkingDirectory_ = options.workingDirectory.empty();
    workingDirectory_ = ownsWorkingDirectory_ ? temporaryFolder("quillane-cwd-") : options.workingDirectory;
    // The log gets a folder of its own, which the destructor finds again as the parent of this
    // path.
    logPath_ = temporaryFolder("quillane-log-") + "/stderr.log";
    auto command = serviceCommand();
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());
    const auto environment = environmentWith(options.environment);
    int input[2] = {-1, -1};
    if (options.standardInput) {
        // Written whole before the service starts, and ended: it fits in the pipe.
        if (options.standardInput->size() > 4096 || pipe(input) != 0 ||
            write(input[1], options.standardInput->data(), options.standardInput->size()) !=
                static_cast<ssize_t>(options.standardInput->size())) {
            throw std::runtime_error("cannot give the service its standard input");
        }
        // With the writing end closed before the fork, the child holds no copy of it and sees end
        // of file right after the given bytes.
        close(input[1]);
    }

    pid_ = fork();
    if (pid_ == 0) {
        // A process group of its own lets kill() signal the service together with the processes it
        // has started in that group.
        setpgid(0, 0);
        // _exit skips the exit handlers and stdio buffers copied from the test process. 126 marks
        // a failed preparation, 127 further down a command that could not be run.
        if (chdir(workingDirectory_.c_str()) != 0) _exit(126);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(input[0] >= 0 ? input[0] : devNull, 0);
        if (options.closeStandardError) {
            // Wine must not find its own files opened on descriptor 2: under Wine the service gets a
            // standard error on which every write fails, as it does without one.
            if (command.front().find("wine") == std::string::npos)
                close(2);
            else
                dup2(open("/dev/full", O_WRONLY), 2);
        } else if (options.standardError >= 0) {
            dup2(options.standardError, 2);
        } else {
            // Append mode puts each write at the current end, so processes sharing the log do not
            // overwrite one another.
            const int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 2);
        }
        if (options.standardOutput.empty()) {
            dup2(devNull, 1);
        } else {
            dup2(open(options.standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        }
        if (options.descriptorLimit > 0) {
            // Soft and hard limit are both lowered, so an unprivileged service cannot raise its
            // limit again. This comes after the opens above, which a very low limit could make
            // fail.
            const rlimit limit{static_cast<rlim_t>(options.descriptorLimit), static_cast<rlim_t>(options.descriptorLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        // Here only the soft limit moves and the hard one is kept, so the service may raise its
        // own limit up to it.
        if (options.descriptorSoftLimit > 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(options.descriptorSoftLimit);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        std::vector<char*> argv, envp;
        // The pointers refer to the strings in command and environment, which stay in place until
        // the exec replaces the process.
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        // The program is looked up through this process's PATH, not through one changed in the
        // environment handed over.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (input[0] >= 0) close(input[0]);
    if (!options.waitUntilServing) return;
    // Running out of time raises no error: the constructor returns as it does after an early exit.
    const auto deadline = std::chrono::steady_clock::now() + (underWine() ? 60s : 10s);
    while (std::chrono::steady_clock::now() < deadline) {
        // A limit of zero checks once without waiting, so a service that fails at start-up ends
        // the loop early.
        if (waitForExit(0ms)) return;
        // Connecting is not enough: the start-up port probe listens for a moment too, and resets
        // what connected to it. The server itself answers "OPTIONS *", without a log line.
        Connection probe("127.0.0.1", 4001, true);
        if (probe.connected() && probe.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n") && probe.read(false, 2s)) {
            startRelay();
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Starts the relay and waits until the service answers through it. Does nothing when no relay is
// configured or when one is already running, possibly for another Service.
void Service::startRelay() {
    const auto relay = wineRelay();
    if (!relay || relaying) return;
    relayPid_ = fork();
    if (relayPid_ == 0) {
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        execlp("wine", "wine", relay->c_str(), std::to_string(relayPort).c_str(), "4001", nullptr);
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        Connection probe("127.0.0.1", relayPort, true);
        if (probe.connected() && probe.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n") && probe.read(false, 2s)) {
            // Set only after an answer came through, so connections are not redirected to a relay
            // that is not ready.
            relaying = true;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the Windows relay does not answer");
}

namespace {
// Under Wine the sockets belong to the wineserver, which closes them a moment after their process
// has gone: waits until the port is free.
void waitUntilClosed(unsigned short port) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Connection("127.0.0.1", port, true).connected() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
}
}  // namespace

// Can be called repeatedly, since the pid is reset once the relay is gone. The group is signalled
// first, then the process itself, in case it was killed before it had made its own group.
void Service::stopRelay() {
    if (relayPid_ <= 0) return;
    ::kill(-relayPid_, SIGKILL);
    ::kill(relayPid_, SIGKILL);
    int status = 0;
    // Collects the exit status so that no zombie remains; after SIGKILL the wait is short.
    waitpid(relayPid_, &status, 0);
    relayPid_ = -1;
    relaying = false;
    waitUntilClosed(relayPort);
}

Service::~Service() {
    // The process goes first, so that it does not write into folders while they are being deleted.
    kill();
    // The overload with an error code keeps remove_all from throwing a file system error out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(logPath_).parent_path(), ignored);
    if (ownsWorkingDirectory_) std::filesystem::remove_all(workingDirectory_, ignored);
}

void Service::kill() {
    stopRelay();
    // Once the exit status has been collected the system may give the pid to another process, so
    // it must not be signalled any more.
    if (pid_ <= 0 || exitStatus_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitForExit(10s);
    // The next service started at once would find the port still taken.
    if (underWine()) waitUntilClosed(4001);
}

// Returns the exit status, or nothing if the service still runs when the limit is over. A child
// can be collected only once, so the result is kept and later calls return it at once.
std::optional<int> Service::waitForExit(std::chrono::milliseconds limit) {
    if (exitStatus_) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Death by a signal is reported as shells do, 128 plus its number: SIGKILL, 9, gives
            // 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            stopRelay();
            return exitStatus_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Reads the whole log afresh on each call. A log holding one full line and half of a second gives
// one line.
std::vector<std::string> Service::logLines() const {
    std::ifstream log(logPath_, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        if (log.eof()) break;                                                   // a line still being written
        if (underWine() && line.find("level=") == std::string::npos) continue;  // Wine's own chatter
        lines.push_back(line);
    }
    return lines;
}

// When the limit passes, returns the lines there are, which may be fewer than count; there may
// also be more. The caller has to check the size.
std::vector<std::string> Service::waitForLogLines(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto lines = logLines();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        lines = logLines();
    }
    return lines;
}

// Header names are compared without regard to case. If a name occurs more than once the first
// value is returned; the others stay in headers.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (lowerCase(key) == lowerCase(name)) return value;
    }
    return std::nullopt;
}

Connection::Connection(const std::string& host, unsigned short port, bool direct) {
    if (relaying && !direct && port == 4001) port = relayPort;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The host must be a numeric address, IPv4 or IPv6. A name such as localhost makes getaddrinfo
    // fail, and the constructor returns without a socket.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    // Close-on-exec keeps a service started later from inheriting this socket and holding the
    // connection open after the test has closed it.
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    freeaddrinfo(found);
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, including the one in the destructor. Bytes already buffered
    // can still be read.
    fd_ = -1;
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
        // connection closed by the server into a false result instead of a SIGPIPE that would end
        // the test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Waits for data and appends one received piece to the buffer. False means nothing was added;
// ended_ then tells whether the connection is over or merely nothing came in time.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative time as no limit at all, so an expired deadline must not reach it.
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t received = recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // end.
    if (received <= 0) {
        ended_ = true;
        return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(received));
    return true;
}

// Takes one response off the front of the buffer, fetching more as needed under one deadline for
// the whole response. Bytes after it remain for the next call, so pipelined responses come out in
// order. When it returns nothing, the buffer keeps all that has arrived. The head flag says that
// the request was a HEAD, whose response may announce a length but carries no body.
std::optional<Response> Connection::read(bool head, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t headerEnd;
    while ((headerEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    Response response;
    std::istringstream lines(buffered_.substr(0, headerEnd));
    std::getline(lines, response.statusLine);
    if (!response.statusLine.empty() && response.statusLine.back() == '\r') response.statusLine.pop_back();
    // In "HTTP/1.1 200 OK" the version and a blank fill positions 0 to 8, so the code is the three
    // characters from 9.
    response.status = std::atoi(response.statusLine.substr(9, 3).c_str());
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        // Without a colon npos + 1 wraps to 0, and the whole line becomes both name and value.
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t consumed = headerEnd + 4;
    const auto length = response.header("Content-Length");
    const bool chunked = lowerCase(response.header("Transfer-Encoding").value_or("")) == "chunked";
    // These responses end at the blank line whatever their headers say, so this test comes before
    // the length headers. After a 1xx response the final one is left for the next read.
    if (head || response.status == 304 || response.status / 100 == 1) {
    } else if (chunked) {
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = buffered_.find("\r\n", consumed)) == std::string::npos) {
                if (!fill(deadline)) return std::nullopt;
            }
            // The size is hexadecimal, and stoul stops at a semicolon that starts an extension.
            // With consumed at 100 and the line "1a", lineEnd is 102 and size 26: the data fills
            // 104 to 129, its line break 130 and 131, and the next chunk starts at 132.
            const std::size_t size = std::stoul(buffered_.substr(consumed, lineEnd - consumed), nullptr, 16);
            while (buffered_.size() < lineEnd + 2 + size + 2) {
                if (!fill(deadline)) return std::nullopt;
            }
            response.body += buffered_.substr(lineEnd + 2, size);
            consumed = lineEnd + 2 + size + 2;
            // The chunk of size zero ends the body; the empty line after it has been consumed as
            // its line break.
            if (size == 0) break;
        }
    } else if (length) {
        const std::size_t size = std::stoul(*length);
        while (buffered_.size() < consumed + size) {
            if (!fill(deadline)) return std::nullopt;
        }
        response.body = buffered_.substr(consumed, size);
        consumed += size;
    } else {
        // With neither chunks nor a length, the body lasts until the server closes. If time runs
        // out first, its end is unknown and no response is returned.
        while (fill(deadline)) {
        }
        if (!ended_) return std::nullopt;
        response.body = buffered_.substr(consumed);
        consumed = buffered_.size();
    }
    // Keeps the bytes as received, chunk sizes included, whereas body holds only the content.
    response.raw = buffered_.substr(0, consumed);
    buffered_.erase(0, consumed);
    return response;
}

// Reads on until the connection ends or the limit passes, so late data is not mistaken for a
// close. What arrives stays buffered for read(); a reset counts as closed too.
bool Connection::closedByServer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return ended_;
}

std::optional<Response> exchange(std::string_view request, const std::string& host, bool head) {
    Connection connection(host);
    if (!connection.connected() || !connection.send(request)) return std::nullopt;
    return connection.read(head);
}

std::string get(std::string_view target, std::string_view method, std::string_view version) {
    return std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\nHost: localhost:4001\r\n\r\n";
}

namespace {

// Undoes the log's quoting of one value that starts with a quotation mark at text[0].
std::string unquote(std::string_view text) {
    std::string out;
    // Starts behind the opening quotation mark and stops at the first one that is not escaped.
    for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        const char kind = text[++i];
        const auto hexDigits = [&](std::size_t count) {
            const unsigned long value = std::stoul(std::string(text.substr(i + 1, count)), nullptr, 16);
            // Leaves i on the last digit, and the loop's own step moves past it. In \x41 the two
            // digits after the x are read as 65, giving the letter A.
            i += count;
            return value;
        };
        switch (kind) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x': out += static_cast<char>(hexDigits(2)); break;
            case 'u': fuzz::appendCodePoint(out, hexDigits(4)); break;
            case 'U': fuzz::appendCodePoint(out, hexDigits(8)); break;
            // Covers the escaped quotation mark and backslash, which stand for themselves.
            default: out += kind;
        }
    }
    return out;
}

}  // namespace

// Returns the first value logged under the key, unquoted if needed, or nothing if the key is
// absent. In level=info msg="a b" the first pair ends at 10, the walk resumes at 11, and msg gives
// a b. Walking the pairs keeps text inside a quoted value from passing for a key.
std::optional<std::string> logField(std::string_view line, std::string_view key) {
    // Pairs are separated by blanks outside quotes; walk them in order.
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t equals = line.find('=', pos);
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(pos, equals - pos);
        std::size_t end = equals + 1;
        if (end < line.size() && line[end] == '"') {
            for (++end; end < line.size() && line[end] != '"'; ++end) {
                // Skips the escaped character, so that an escaped quotation mark does not end the
                // value.
                if (line[end] == '\\') ++end;
            }
            ++end;
        } else {
            // The last pair has no blank after it: find gives npos, and min cuts that to the
            // length of the line.
            end = std::min(line.find(' ', end), line.size());
        }
        const std::string_view value = line.substr(equals + 1, end - equals - 1);
        if (name == key) return value.starts_with('"') ? unquote(value) : std::string(value);
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace quillane::test
