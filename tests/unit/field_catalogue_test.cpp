#include "document/field_catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace quillane::document;

namespace quillane {
namespace {

using namespace std::string_literals;

TEST(FieldSets, HoldTheCatalogueOnce) {
    EXPECT_EQ(utf8Fields.size(), 22u);
    EXPECT_EQ(asciiFields.size(), 10u);
    EXPECT_EQ(binaryFields.size(), 3u);
    EXPECT_EQ(blobFields.size(), 1u);

    std::map<std::string, int> setsHolding;
    for (const auto* set : {&utf8Fields, &asciiFields, &binaryFields, &blobFields})
        for (const std::string& label : *set) ++setsHolding[label];
    EXPECT_EQ(setsHolding.size(), 36u);
    for (const auto& [label, count] : setsHolding) EXPECT_EQ(count, 1) << label;

    // None shadows a member of the result record.
    for (const char* fixed : {"eidreader_version", "success", "message", "eidreader_country"})
        EXPECT_FALSE(setsHolding.contains(fixed)) << fixed;
}

struct EncodeCase {
    const char* name;
    std::string label;
    std::string value;
    std::optional<std::string> expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeCardField : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeCardField, EncodesByTheLabelsSet) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(encodeCardField(c.label, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeCardField,
    ::testing::Values(EncodeCase{"utf8_text_unchanged", "surname", "Dupr\xc3\xa9", "Dupr\xc3\xa9"},
                      EncodeCase{"utf8_single_byte", "carddata_appl_version", "\x17", "\x17"},
                      EncodeCase{"utf8_invalid_bytes_kept", "location_of_birth", "Li\xe8ge", "Li\xe8ge"},
                      EncodeCase{"ascii_text_unchanged", "national_number", "85073003328", "85073003328"},
                      EncodeCase{"ascii_control_and_zero_bytes_kept", "special_status", "0\0\n\x1b "s, "0\0\n\x1b "s},
                      EncodeCase{"binary_lower_hex", "chip_number", "\x0a\xff", "0aff"},
                      EncodeCase{"binary_every_nibble", "basic_key_hash", "\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
                      EncodeCase{"blob_base64", "PHOTO_FILE", "\xff\xd8\xff", "/9j/"},
                      EncodeCase{"blob_one_byte_padded", "PHOTO_FILE", "M", "TQ=="},
                      EncodeCase{"unknown_label", "ATR", "\x3b\x98", std::nullopt},
                      EncodeCase{"certificate_label", "Authentication", "\x30\x82", std::nullopt},
                      EncodeCase{"blob_label_lower_case", "photo_file", "M", std::nullopt},
                      EncodeCase{"capitalised_label", "Surname", "X", std::nullopt},
                      EncodeCase{"trailing_blank", "surname ", "X", std::nullopt},
                      EncodeCase{"trailing_zero_byte", "surname\0"s, "X", std::nullopt},
                      EncodeCase{"label_prefix", "surnam", "X", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToLowerHex, TwoDigitsPerByteHighHalfFirst) {
    EXPECT_EQ(toLowerHex(""), "");
    EXPECT_EQ(toLowerHex("\x00\x10\x9f"s), "00109f");
    const std::string hash(16, '\xa5');
    const std::string hex = toLowerHex(hash);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("a5"), std::string::npos);
}

TEST(ToBase64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, expected] : vectors) EXPECT_EQ(toBase64(input), expected) << input;
}

TEST(ToBase64, UsesStandardAlphabetWithoutLineBreaks) {
    EXPECT_EQ(toBase64("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(toBase64("\0\0\0"s), "AAAA");

    std::string photo;
    for (int i = 0; i < 3000; ++i) photo += static_cast<char>(i * 7);
    const std::string encoded = toBase64(photo);
    EXPECT_EQ(encoded.size(), 4000u);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), std::string::npos);
}

}  // namespace
}  // namespace quillane
