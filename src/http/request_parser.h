#pragma once
// Reads one request's head and throws its body away. Only the request line, the fields that say
// where the request comes from (Host, Origin, Sec-Fetch-Site) and the transfer codings are kept: no other field is stored, so a field of any size costs
// nothing but the read buffer, whose size the connection bounds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace quillane::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // The whole header block (request line and fields) must fit in this many bytes.
    static constexpr std::size_t headerLimit = 1 << 20;

    RequestParser();

    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }
    unsigned version() const { return version_; }  // 10 or 11
    std::string_view host() const { return host_; }  // empty when the request has none
    // Nothing when the request has no Origin field; two of them leave an empty origin, which no
    // allow-list holds.
    std::optional<std::string_view> origin() const { return origin_; }
    std::optional<std::string_view> fetchSite() const { return fetchSite_; }  // Sec-Fetch-Site

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
    void on_field_impl(boost::beast::http::field name, string_view, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override { ec = {}; }

    std::string method_;
    std::string target_;
    unsigned version_ = 11;
    unsigned hostFields_ = 0;
    std::string host_;
    std::optional<std::string> origin_;
    std::optional<std::string> fetchSite_;
    bool hasTransferEncoding_ = false;
    unsigned chunkedCodings_ = 0;
    std::string lastCoding_;  // lower case
};

}  // namespace quillane::http
