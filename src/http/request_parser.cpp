#include "http/request_parser.h"

#include <algorithm>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace quillane::http {
namespace beast = boost::beast;

namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; });
    return lower;
}

}  // namespace

RequestParser::RequestParser() {
    header_limit(headerLimit);
    // Bodies are thrown away as they arrive, so they need no limit. (boost::none would refuse every
    // body here: this Beast compares the length against the empty optional.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(beast::http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version >= 11 ? 11 : 10;
    ec = {};
}

void RequestParser::on_field_impl(beast::http::field name, string_view nameText, string_view value, error_code& ec) {
    ec = {};
    if (is_header_done()) return;  // a trailer field frames nothing
    if (name == beast::http::field::host) {
        ++hostFields_;
        host_.assign(value.data(), value.size());
    }
    if (name == beast::http::field::origin) {
        if (origin_) origin_->clear();
        else origin_.emplace(value.data(), value.size());
    }
    if (name == beast::http::field::unknown && beast::iequals(nameText, "sec-fetch-site")) {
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
// request, so such a request is refused before anything of it runs.
void RequestParser::on_header_impl(error_code& ec) {
    ec = {};
    if (hasTransferEncoding_ && (version_ == 10 || lastCoding_ != "chunked" || chunkedCodings_ != 1)) {
        ec = beast::http::error::bad_transfer_encoding;
    } else if (hostFields_ > 1 || (version_ == 11 && hostFields_ == 0)) {
        ec = beast::http::error::bad_value;
    }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    ec = {};
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    ec = {};
    return body.size();
}

}  // namespace quillane::http
