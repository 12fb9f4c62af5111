#pragma once
// What the two reference servers share: the service's exact liveness answer, its log line, and a
// bare framing of requests. The references exist only to be measured against; they are honest
// (the same bytes out, one log line per request written with one write(2)) and bare (no parser
// beyond finding the end of a header block and a closing request).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace reference {

constexpr unsigned short port = 4001;

// Some text cached for the current second. One per thread, so no lock is taken, as in the service.
class PerSecond {
public:
    template <class Format>
    std::string_view get(Format format) {
        const std::time_t now = std::time(nullptr);
        if (now != second_) {
            length_ = format(now, text_, sizeof text_);
            second_ = now;
        }
        return {text_, length_};
    }

private:
    std::time_t second_ = -1;
    char text_[96];
    std::size_t length_ = 0;
};

inline std::size_t formatDate(std::time_t now, char* out, std::size_t size) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    return std::strftime(out, size, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &parts);
}

// time="2026-12-15T06:01:02+01:00" (or ...Z), the line's first pair.
inline std::size_t formatLogTime(std::time_t now, char* out, std::size_t size) {
    std::tm t{};
    localtime_r(&now, &t);
    int n = std::snprintf(out, size, "time=\"%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                          t.tm_min, t.tm_sec);
    const long offset = t.tm_gmtoff / 60;
    if (offset == 0) {
        n += std::snprintf(out + n, size - n, "Z\"");
    } else {
        const long minutes = offset < 0 ? -offset : offset;
        n += std::snprintf(out + n, size - n, "%c%02ld:%02ld\"", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return static_cast<std::size_t>(n);
}

// The log line of one status request, written with one write(2).
inline void logStatusRequested(PerSecond& logTime) {
    char line[160];
    const std::string_view time = logTime.get(formatLogTime);
    std::memcpy(line, time.data(), time.size());
    constexpr std::string_view rest = " level=info msg=\"Status requested\"\n";
    std::memcpy(line + time.size(), rest.data(), rest.size());
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, time.size() + rest.size());
}

// Appends the service's answer to /status, byte for byte.
inline void appendAnswer(std::string& out, PerSecond& date, bool closing) {
    out +=
        "HTTP/1.1 200 OK\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n"
        "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Content-Type: application/json\r\n";
    out += date.get(formatDate);
    out += closing ? "Content-Length: 17\r\nConnection: close\r\n\r\n" : "Content-Length: 17\r\n\r\n";
    out += "{\"success\":true}\n";
}

inline bool equalsNoCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != lowerCase[i]) return false;
    }
    return true;
}

inline bool containsNoCase(std::string_view text, std::string_view lowerCase) {
    for (std::size_t i = 0; i + lowerCase.size() <= text.size(); ++i) {
        if (equalsNoCase(text.substr(i, lowerCase.size()), lowerCase)) return true;
    }
    return false;
}

// Whether the header block asks to close after the answer: HTTP/1.0 without keep-alive, or a
// Connection field holding "close" (any case).
inline bool wantsClose(std::string_view head) {
    std::size_t lineEnd = head.find("\r\n");
    const bool http10 = head.substr(0, lineEnd).ends_with("HTTP/1.0");
    std::string_view connection;
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
        if (line.size() >= 11 && equalsNoCase(line.substr(0, 11), "connection:")) connection = line.substr(11);
    }
    if (containsNoCase(connection, "close")) return true;
    return http10 && !containsNoCase(connection, "keep-alive");
}

// Answers every complete request at the front of pending (removing it) into out and logs each.
// Returns false when a request asked to close: the caller closes after sending out.
inline bool answerRequests(std::string& pending, std::string& out, PerSecond& date, PerSecond& logTime) {
    for (;;) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        const bool closing = wantsClose(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 4);
        logStatusRequested(logTime);
        appendAnswer(out, date, closing);
        if (closing) return false;
    }
}

// A listener on 127.0.0.1:port with the service's SO_REUSEADDR; exits when it cannot listen.
inline int listenLoopback(int extraSocketFlags) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | extraSocketFlags, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        std::perror("listen 127.0.0.1:4001");
        std::exit(1);
    }
    return fd;
}

inline void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace reference
