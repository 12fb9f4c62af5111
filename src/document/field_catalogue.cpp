/*
 * Decides by label alone which card objects reach the result document, and turns each kept value
 * into text. Four label sets, filled during static initialization, choose the encoding: two keep
 * the bytes, one gives hexadecimal, one base64. keepsLabel, keptLabels and encodeCardField each
 * name all four sets, so a new set has to be added to all three, or labels would be asked for and
 * then dropped.
 */
#include "document/field_catalogue.h"

#include <algorithm>
#include <cstdint>

namespace quillane::document {

// Keep each label in one set only: encodeCardField takes the first set that matches, and
// keptLabels would list a shared label twice. std::less<> lets contains take a string_view without
// building a std::string.
const std::set<std::string, std::less<>> utf8Fields = {
    "carddata_os_number",
    "carddata_os_version",
    "carddata_soft_mask_number",
    "carddata_soft_mask_version",
    "carddata_appl_version",
    "carddata_glob_os_version",
    "carddata_appl_int_version",
    "carddata_pkcs1_support",
    "carddata_key_exchange_version",
    "carddata_appl_lifecycle",
    "issuing_municipality",
    "surname",
    "firstnames",
    "first_letter_of_third_given_name",
    "nationality",
    "location_of_birth",
    "date_of_birth",
    "nobility",
    "address_street_and_number",
    "address_zip",
    "address_municipality",
    "member_of_family",
};

const std::set<std::string, std::less<>> asciiFields = {
    "card_number",   "validity_begin_date", "validity_end_date", "national_number",      "gender",
    "document_type", "special_status",      "duplicata",         "special_organization", "date_and_country_of_protection",
};

const std::set<std::string, std::less<>> binaryFields = {
    "chip_number",
    "photo_hash",
    "basic_key_hash",
};

const std::set<std::string, std::less<>> blobFields = {
    "PHOTO_FILE",
};

bool keepsLabel(std::string_view label) {
    return utf8Fields.contains(label) || asciiFields.contains(label) || binaryFields.contains(label) ||
           blobFields.contains(label);
}

const std::vector<std::string_view>& keptLabels() {
    // Built on the first call, which must come after the sets are filled, since the list is never
    // rebuilt. The views point into the sets' own strings, which stay put because the sets are
    // const.
    static const std::vector<std::string_view> labels = [] {
        std::vector<std::string_view> all;
        for (const auto* set : {&utf8Fields, &asciiFields, &binaryFields, &blobFields})
            all.insert(all.end(), set->begin(), set->end());
        // Each set is sorted, but the four joined are not: PHOTO_FILE is added last and belongs
        // first, as capitals sort before small letters.
        std::sort(all.begin(), all.end());
        return all;
    }();
    return labels;
}

std::optional<std::string> encodeCardField(std::string_view label, std::string_view value) {
    // Both text sets keep the bytes as they are: no check of the character set, no trimming.
    if (utf8Fields.contains(label)) return std::string(value);
    if (asciiFields.contains(label)) return std::string(value);
    if (binaryFields.contains(label)) return toLowerHex(value);
    if (blobFields.contains(label)) return toBase64(value);
    return std::nullopt;
}

std::string toLowerHex(std::string_view bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed: without the cast, 0xE9 would be negative and index before digits
        // instead of giving "e9".
        const auto byte = static_cast<std::uint8_t>(c);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0xF]);
    }
    return hex;
}

std::string toBase64(std::string_view bytes) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto byteAt = [&](std::size_t i) -> std::uint32_t { return static_cast<std::uint8_t>(bytes[i]); };

    std::string encoded;
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: 01 02 03 gives 0, 16, 8, 3, so
        // "AQID".
        const std::uint32_t group = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        encoded.push_back(alphabet[group >> 18]);
        encoded.push_back(alphabet[(group >> 12) & 0x3F]);
        encoded.push_back(alphabet[(group >> 6) & 0x3F]);
        encoded.push_back(alphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;  // 0, 1 or 2 bytes left: pad the last group with '='
    if (rest == 0) return encoded;
    // The missing bytes count as zero bits, and the second byte is read only if it exists: 01
    // gives "AQ==", 01 02 gives "AQI=".
    const std::uint32_t group = byteAt(i) << 16 | (rest == 2 ? byteAt(i + 1) << 8 : 0);
    encoded.push_back(alphabet[group >> 18]);
    encoded.push_back(alphabet[(group >> 12) & 0x3F]);
    encoded.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
    encoded.push_back('=');
    return encoded;
}

}  // namespace quillane::document
