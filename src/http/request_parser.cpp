#include "http/request_parser.h"

#include <algorithm>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "text/ascii.h"

namespace quillane::http {
namespace beast = boost::beast;

namespace {

using text::isHexDigit;
using text::lowerCase;
using text::trimmed;

bool isUnreservedOrSubDelim(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name: unreserved characters, sub-delims and percent-encoded bytes; may be empty.
bool isRegName(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
        } else if (!isUnreservedOrSubDelim(text[i])) {
            return false;
        }
    }
    return true;
}

// Host = uri-host [ ":" port ] (RFC 9112 section 3.2, RFC 3986 section 3.2.2). An IP literal is
// held to the characters an IPv6 address or IPvFuture may use, between its brackets.
bool isValidHost(std::string_view value) {
    std::string_view port;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (const char c : value.substr(1, close - 1)) {
            if (!isUnreservedOrSubDelim(c) && c != ':') return false;
        }
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const std::size_t colon = value.find(':');
        if (!isRegName(value.substr(0, colon))) return false;
        port = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RequestParser::RequestParser() {
    header_limit(headerLimit);
    // Bodies are thrown away as they arrive, so they need no limit. (boost::none would refuse every
    // body here: this Beast compares the length against the empty optional.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(beast::http::verb, string_view method, string_view target, int version, error_code& ec) {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version >= 11 ? 11 : 10;
    ec = {};
}

void RequestParser::on_field_impl(beast::http::field name, string_view nameText, string_view value, error_code& ec) {
    ec = {};
    if (is_header_done()) {  // a trailer field frames nothing
        extensionAndTrailerBytes_ += nameText.size() + value.size();
        return;
    }
    if (name == beast::http::field::host) {
        ++hostFields_;
        hostValid_ = hostValid_ && isValidHost(std::string_view(value.data(), value.size()));
        host_.assign(value.data(), value.size());
    }
    if (name == beast::http::field::origin) {
        if (origin_)
            origin_->clear();
        else
            origin_.emplace(value.data(), value.size());
    }
    if (name == beast::http::field::unknown && beast::iequals(nameText, "sec-fetch-site")) {
        ++fetchSiteFields_;
        fetchSite_.emplace(value.data(), value.size());
    }
    if (name != beast::http::field::transfer_encoding) return;
    hasTransferEncoding_ = true;
    std::string_view list(value.data(), value.size());
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        element = trimmed(element.substr(0, element.find(';')));
        if (element.empty()) continue;
        lastCoding_ = lowerCase(element);
        if (lastCoding_ == "chunked") ++chunkedCodings_;
    }
}

// Framing by RFC 9112: a body whose length the server cannot tell would be read as the next
// request, so such a request is refused before anything of it runs. Chunked framing needs both
// readings of the field to agree: ours of the whole list, and the parser's, which frames the body
// (it misses a "chunked" after a coding with parameters, for one, and would not frame it at all).
void RequestParser::on_header_impl(error_code& ec) {
    ec = {};
    if (hasTransferEncoding_ && (version_ == 10 || lastCoding_ != "chunked" || chunkedCodings_ != 1 || !chunked())) {
        ec = beast::http::error::bad_transfer_encoding;
    } else if (hostFields_ > 1 || (version_ == 11 && hostFields_ == 0) || !hostValid_ || fetchSiteFields_ > 1) {
        ec = beast::http::error::bad_value;
    }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    ec = {};
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
    ec = {};
    extensionAndTrailerBytes_ += extensions.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    ec = {};
    return body.size();
}

}  // namespace quillane::http
