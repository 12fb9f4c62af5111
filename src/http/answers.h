#pragma once
// The pieces every answer is made of, and the answers the server makes by itself (they carry no
// handler's fields, so a page sees them as failed cross-origin calls).
#include <cstddef>
#include <string>
#include <string_view>

namespace quillane::http {

void appendStatusLine(std::string& wire, unsigned version, std::string_view status);
// "Date: <IMF-fixdate>\r\n" for the current second.
std::string_view dateField();
void appendContentLength(std::string& wire, std::size_t length);
void appendChunkSize(std::string& wire, std::size_t size);
// The Connection field an answer needs so that the client keeps the connection open, or not, as
// the server will: HTTP/1.0 closes without "keep-alive", HTTP/1.1 stays open without "close".
std::string_view connectionField(unsigned version, bool keepAlive);

// Answers that end the connection.
void appendBadRequest(std::string& wire, unsigned version = 11);
void appendHeaderTooLarge(std::string& wire);
// 503: the memory for requests not yet whole, which all connections share, is spent.
void appendServiceUnavailable(std::string& wire);
// The empty 200 to "OPTIONS *".
void appendAsteriskOptions(std::string& wire, unsigned version, bool keepAlive);
// 301 to the cleaned path, with the request's query. Location holds visible ASCII only, and never
// starts with "//" or "/\", which a browser would take for another host.
// 403 to a request the administrator's origin list refuses: a JSON body and no Access-Control field,
// so that a refused page can read nothing of it. A HEAD answer has the fields only.
void appendForbidden(std::string& wire, unsigned version, bool keepAlive, bool isHead, std::string_view body);
void appendRedirect(std::string& wire, unsigned version, bool keepAlive, std::string_view path,
                    std::string_view query);

}  // namespace quillane::http
