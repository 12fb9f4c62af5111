// The text helpers that the request parser, the router and the origin policy share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/ascii.h"

namespace quillane::text {
namespace {

TEST(Ascii, FoldsTrimsAndReadsHexAsProtocolsSpellThem) {
    struct Case {
        std::string text, lower, trimmed;
    };
    const std::vector<Case> cases = {
        {"Chunked", "chunked", "Chunked"},
        {" \tGZip, Chunked\t ", " \tgzip, chunked\t ", "GZip, Chunked"},
        {"\r\nHTTPS://A.example\r", "\r\nhttps://a.example\r", "\nHTTPS://A.example"},  // a line feed is no blank
        {"@[`{Zz", "@[`{zz", "@[`{Zz"},  // the neighbours of A-Z stay
        {"\xc3\x89t\xc3\xa9 \xc4\xb0", "\xc3\x89t\xc3\xa9 \xc4\xb0", "\xc3\x89t\xc3\xa9 \xc4\xb0"},  // UTF-8 untouched
        {" \t\r ", " \t\r ", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowerCase(c.text), c.lower) << c.text;
        EXPECT_EQ(trimmed(c.text), c.trimmed) << c.text;
    }

    std::string digits;
    for (int c = 0; c < 256; ++c) {
        const int value = hexValue(static_cast<char>(c));
        EXPECT_EQ(isHexDigit(static_cast<char>(c)), value >= 0) << c;
        if (value >= 0) digits += "0123456789abcdef"[value];
        else EXPECT_EQ(value, -1) << c;
    }
    EXPECT_EQ(digits, "0123456789abcdefabcdef");  // '0'-'9', 'A'-'F', 'a'-'f', in byte order
}

}  // namespace
}  // namespace quillane::text
