#pragma once
// Reads one request's head and throws its body away. Only the request line, the fields that say
// where the request comes from (Host, Origin, Sec-Fetch-Site) and the transfer codings are kept: no
// other field is stored, so a field of any size costs nothing but the read buffer, whose size the
// connection bounds.
// Refused (an error from put, which the connection answers with 400): a Transfer-Encoding the
// parser does not read as ending in one "chunked", or any in HTTP/1.0; no Host in HTTP/1.1, two
// Host fields, or a Host that is no URI authority (RFC 3986: host and optional port, nothing else);
// two Sec-Fetch-Site fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace quillane::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // What a request may hold besides its body data, counted together: request line, fields, chunk
    // extensions and trailer fields.
    static constexpr std::size_t headerLimit = 1 << 20;

    RequestParser();

    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }
    unsigned version() const { return version_; }  // 10 or 11
    // Bytes of chunk extensions and trailer fields (names and values) parsed so far.
    std::size_t extensionAndTrailerBytes() const { return extensionAndTrailerBytes_; }
    std::string_view host() const { return host_; }  // empty when the request has none
    // Nothing when the request has no Origin field; two of them leave an empty origin, which no
    // allow-list holds.
    std::optional<std::string_view> origin() const { return origin_; }
    std::optional<std::string_view> fetchSite() const { return fetchSite_; }  // Sec-Fetch-Site

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
    void on_field_impl(boost::beast::http::field name, string_view, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override { ec = {}; }

    std::string method_;
    std::string target_;
    unsigned version_ = 11;
    unsigned hostFields_ = 0;
    unsigned fetchSiteFields_ = 0;  // two would leave the origin policy to guess which one holds
    bool hostValid_ = true;
    std::size_t extensionAndTrailerBytes_ = 0;
    std::string host_;
    std::optional<std::string> origin_;
    std::optional<std::string> fetchSite_;
    bool hasTransferEncoding_ = false;
    unsigned chunkedCodings_ = 0;
    std::string lastCoding_;  // lower case
};

}  // namespace quillane::http
