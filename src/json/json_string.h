#pragma once
// The JSON string writer. Every JSON string the service writes, key or value, goes through here:
// HTML-safe (<, >, & as \u003c, \u003e, \u0026), U+2028 and U+2029 escaped, each byte that is not
// part of valid UTF-8 (RFC 3629) written as \ufffd, every other valid sequence written unchanged.
#include <string>
#include <string_view>

namespace quillane::json {

// Appends text to out as a JSON string, quotation marks included.
void appendString(std::string& out, std::string_view text);

}  // namespace quillane::json
