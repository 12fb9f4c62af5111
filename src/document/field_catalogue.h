#pragma once
// Which card objects reach the result document, and how each value becomes text.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::document {

// Filled before main runs; never changed afterwards. Labels match byte for byte.
extern const std::set<std::string, std::less<>> utf8Fields;    // bytes as text
extern const std::set<std::string, std::less<>> asciiFields;   // bytes as text
extern const std::set<std::string, std::less<>> binaryFields;  // lower-case hexadecimal
extern const std::set<std::string, std::less<>> blobFields;    // padded base64

// Whether encodeCardField keeps objects of this label.
bool keepsLabel(std::string_view label);

// Every label that encodeCardField keeps, once each, in one fixed order (bytewise): the order in
// which a read asks the card for them.
const std::vector<std::string_view>& keptLabels();

// The text to keep for a card object, or nothing when the label is in no set.
std::optional<std::string> encodeCardField(std::string_view label, std::string_view value);

std::string toLowerHex(std::string_view bytes);
std::string toBase64(std::string_view bytes);

}  // namespace quillane::document
