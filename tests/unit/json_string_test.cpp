/*
 * Tests appendString, which writes text as a quoted JSON string, in two ways. A table pairs inputs
 * with the exact bytes expected, and a property test sends random texts through a small decoder
 * written here. That decoder's result is compared with the input after each undecodable byte has
 * become U+FFFD, so the expected value comes from wellFormedAt and not from the writer. The same
 * wellFormedAt also judges whether the output itself is UTF-8.
 */
#include "json/json_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/utf8_reference.h"

namespace quillane::json {
namespace {

// Starts from an empty string, so the result is one complete literal including both quotation
// marks.
std::string asJson(std::string_view text) {
    std::string out;
    appendString(out, text);
    return out;
}

struct EscapeCase {
    const char* name;
    // A std::string and not a C string, because some rows hold a NUL byte; those rows use the s
    // suffix, without which the text would end at the NUL.
    std::string input;
    std::string expected;  // without the surrounding quotation marks
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// a dump of the struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, WritesExactBytes) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(asJson(c.input), "\"" + c.expected + "\"");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Rows, EscapeTable,
    ::testing::Values(
        EscapeCase{"empty", "", ""},
        EscapeCase{"printable_ascii_raw", " !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~", " !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~"},
        EscapeCase{"del_raw", "\x7f", "\x7f"}, EscapeCase{"quotation_mark", "say \"hi\"", "say \\\"hi\\\""},
        EscapeCase{"backslash", "a\\b", "a\\\\b"},
        EscapeCase{"windows_path", "C:\\Program Files\\Belgium Identity Card\\beidpkcs11.dll",
                   "C:\\\\Program Files\\\\Belgium Identity Card\\\\beidpkcs11.dll"},
        EscapeCase{"html_specials", "<script>&amp;</script>", "\\u003cscript\\u003e\\u0026amp;\\u003c/script\\u003e"},
        EscapeCase{"short_escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"}, EscapeCase{"nul", "\0"s, "\\u0000"},
        EscapeCase{"other_controls_lower_hex", "\x01\x0b\x0e\x1b\x1f", "\\u0001\\u000b\\u000e\\u001b\\u001f"},
        EscapeCase{"mixed_controls", "a\0\x1b\t\x7fz"s, "a\\u0000\\u001b\\t\x7fz"},
        EscapeCase{"two_byte_utf8_raw", "caf\xc3\xa9", "caf\xc3\xa9"},
        EscapeCase{"three_byte_utf8_raw", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        EscapeCase{"four_byte_utf8_raw", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        EscapeCase{"highest_code_point_raw", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"replacement_character_raw", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        EscapeCase{"line_separator", "a\xe2\x80\xa8z", "a\\u2028z"}, EscapeCase{"paragraph_separator", "\xe2\x80\xa9", "\\u2029"},
        EscapeCase{"neighbours_of_separators_raw", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        EscapeCase{"lone_latin1_byte", "caf\xe9", "caf\\ufffd"},
        EscapeCase{"cut_three_byte_then_ascii", "\xe2\x82\x41", "\\ufffd\\ufffdA"},
        EscapeCase{"stray_continuation_bytes", "\x80\xbf", "\\ufffd\\ufffd"},
        EscapeCase{"never_valid_leads", "\xc0\xc1\xf5\xff", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"overlong_two_byte", "\xc0\xaf", "\\ufffd\\ufffd"},
        EscapeCase{"overlong_three_byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"overlong_four_byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"above_max_code_point", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"cut_two_byte_at_end", "ab\xc3", "ab\\ufffd"},
        EscapeCase{"cut_four_byte_at_end", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"invalid_byte_before_valid_sequence", "\xe9\xc3\xa9", "\\ufffd\xc3\xa9"},
        EscapeCase{"cut_sequence_before_html_special", "\xe2<", "\\ufffd\\u003c"}),
    [](const auto& info) { return std::string(info.param.name); });

// The second call must leave the brace, the first literal and the colon untouched, which a writer
// that cleared or assigned its output would not.
TEST(AppendString, AppendsToWhatIsAlreadyThere) {
    std::string out = "{";
    appendString(out, "a");
    out += ':';
    appendString(out, "<");
    EXPECT_EQ(out, "{\"a\":\"\\u003c\"");
}

// ---- Property check: the output is a JSON string that decodes back to the input ----

// Reference decoder, written from the definition of UTF-8 rather than from the writer's decoder:
// the code point of the well-formed sequence starting at pos, and its length, or nothing.
struct Sequence {
    char32_t codePoint;
    std::size_t length;
};
// The caller must pass pos < s.size(), since the lead byte is read unchecked. Example: E2 82 AC
// starts with 0xE2 & 0x0F = 2, grows to 2 << 6 | 0x02 = 0x82, then to 0x82 << 6 | 0x2C = 0x20AC,
// with length 3.
std::optional<Sequence> wellFormedAt(std::string_view s, std::size_t pos) {
    // The cast matters where char is signed: 0xE2 would otherwise turn negative and pass the lead
    // < 0x80 test.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(pos);
    std::size_t length;
    char32_t codePoint;
    if (lead < 0x80) return Sequence{lead, 1};
    // Continuation bytes 80 to BF and leads F8 to FF match no mask and are refused here. F5 to F7
    // do pass as four-byte leads, but give at least 5 << 18 = 0x140000 and fail the upper limit
    // below.
    if ((lead & 0xE0) == 0xC0)
        length = 2, codePoint = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, codePoint = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, codePoint = lead & 0x07;
    else
        return std::nullopt;
    // Must come before the loop, which reads up to length - 1 bytes past the lead.
    if (pos + length > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
        codePoint = codePoint << 6 | (byte(pos + i) & 0x3F);
    }
    // Indexed by length, to refuse overlong forms: C0 AF yields 0x2F, below the 0x80 that a
    // two-byte sequence must reach. Entries 0 and 1 are only padding.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF) return std::nullopt;
    // ED A0 80 has the right bit patterns but yields 0xD800, a surrogate, which UTF-8 does not
    // allow.
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return std::nullopt;
    return Sequence{codePoint, length};
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const auto sequence = wellFormedAt(s, pos);
        if (!sequence) return false;
        pos += sequence->length;
    }
    return true;
}

// The input as a JSON reader sees it: each byte that begins no well-formed sequence becomes U+FFFD.
std::string withReplacements(std::string_view s) {
    std::string result;
    for (std::size_t pos = 0; pos < s.size();) {
        if (const auto sequence = wellFormedAt(s, pos)) {
            result.append(s.substr(pos, sequence->length));
            pos += sequence->length;
        } else {
            // Moves on by a single byte, so the remains of a cut sequence are examined again one
            // at a time. This matches the writer's rule of one replacement per bad byte.
            result += "\xef\xbf\xbd";
            ++pos;
        }
    }
    return result;
}

// A strict decoder of one JSON string literal (RFC 8259); nothing when it is malformed.
std::optional<std::string> decodeJsonString(std::string_view json) {
    // The size test rules out a lone quotation mark, which would serve as both front and back.
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    const std::string_view body = json.substr(1, json.size() - 2);
    std::string decoded;
    for (std::size_t pos = 0; pos < body.size(); ++pos) {
        const char c = body[pos];
        // A bare quotation mark inside the body would have ended the literal early, and JSON
        // forbids raw control characters.
        if (c == '"' || static_cast<std::uint8_t>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            decoded += c;
            continue;
        }
        // A backslash at the very end would escape the closing quotation mark, so the literal is
        // not terminated.
        if (++pos == body.size()) return std::nullopt;
        switch (body[pos]) {
            case '"': decoded += '"'; break;
            case '\\': decoded += '\\'; break;
            case '/': decoded += '/'; break;
            case 'b': decoded += '\b'; break;
            case 'f': decoded += '\f'; break;
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            case 't': decoded += '\t'; break;
            case 'u': {
                if (pos + 4 >= body.size()) return std::nullopt;
                char32_t unit = 0;
                for (int i = 1; i <= 4; ++i) {
                    const char h = body[pos + i];
                    const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
                    if (digit < 0) return std::nullopt;  // the writer only uses lower-case digits
                    unit = unit << 4 | digit;
                }
                if (unit >= 0xD800 && unit <= 0xDFFF) return std::nullopt;  // the writer never splits pairs
                fuzz::appendCodePoint(decoded, unit);
                pos += 4;
                break;
            }
            default: return std::nullopt;
        }
    }
    return decoded;
}

// Random texts built from pieces that reach every branch of the writer: any byte, well-formed
// characters of every length, the two separators, U+FFFD and fragments of sequences.
std::string randomText(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbf\xbd", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xe0\x80\xaf", "\xc0\xaf",     "\xe2\x82",     "\xf0\x9f\x98", "<>&\"\\",
    };
    // Both bounds are inclusive, hence size() - 1. Kinds 0 and 1 share a branch, so an arbitrary
    // byte is twice as likely as any other kind, and kind 5 falls to the default.
    std::uniform_int_distribution<int> kind(0, 5), length(0, 24), anyByte(0, 255), piece(0, pieces.size() - 1);
    std::uniform_int_distribution<char32_t> bmp(0x80, 0xFFFF), astral(0x10000, 0x10FFFF);
    std::string text;
    for (int n = length(rng); n > 0; --n) {
        switch (kind(rng)) {
            case 0:
            case 1: text += static_cast<char>(anyByte(rng)); break;
            case 2: text += static_cast<char>(anyByte(rng) & 0x7F); break;
            case 3: {
                const char32_t cp = bmp(rng);
                // A surrogate drawn here is skipped, leaving the text one piece shorter; an
                // encoded surrogate comes in through the pieces list instead.
                if (cp < 0xD800 || cp > 0xDFFF) fuzz::appendCodePoint(text, cp);
                break;
            }
            case 4: fuzz::appendCodePoint(text, astral(rng)); break;
            default: text += pieces[piece(rng)];
        }
    }
    return text;
}

TEST(AppendStringProperty, OutputIsValidJsonThatDecodesToTheInput) {
    // The constant seed repeats the same inputs on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        const std::string input = randomText(rng);
        const std::string output = asJson(input);
        SCOPED_TRACE(::testing::PrintToString(input));

        // ASSERT stops at the first bad input, whose bytes the trace above prints, instead of
        // reporting thousands of them.
        ASSERT_TRUE(isValidUtf8(output));
        for (const char c : output) ASSERT_GE(static_cast<std::uint8_t>(c), 0x20);
        ASSERT_EQ(output.find_first_of("<>&"), std::string::npos);
        ASSERT_EQ(output.find("\xe2\x80\xa8"), std::string::npos);
        ASSERT_EQ(output.find("\xe2\x80\xa9"), std::string::npos);

        const auto decoded = decodeJsonString(output);
        ASSERT_TRUE(decoded.has_value()) << output;
        // Compared with the replaced text, since malformed bytes cannot survive the round trip;
        // for well-formed input this is the input itself.
        ASSERT_EQ(*decoded, withReplacements(input));
    }
}

}  // namespace
}  // namespace quillane::json
