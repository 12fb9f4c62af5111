// The text helpers that the request parser, the router, the origin policy and the settings share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/ascii.h"
#include "text/milliseconds.h"

namespace quillane::text {
namespace {

using std::chrono::milliseconds;

// Runs the ASCII helpers and the millisecond list reader over tables of inputs and expected
// results, so that a new case is one more row. The first test pins which bytes fold to lower case
// and which count as blanks at the ends, then puts all 256 byte values through the hex reader. The
// second pins that a list is read whole or not at all, from text and from an environment variable
// that the test sets and removes itself.
TEST(Ascii, FoldsTrimsAndReadsHexAsProtocolsSpellThem) {
    struct Case {
        std::string text, lower, trimmed;
    };
    const std::vector<Case> cases = {
        {"Chunked", "chunked", "Chunked"},
        {" \tGZip, Chunked\t ", " \tgzip, chunked\t ", "GZip, Chunked"},
        {"\r\nHTTPS://A.example\r", "\r\nhttps://a.example\r", "\nHTTPS://A.example"},               // a line feed is no blank
        {"@[`{Zz", "@[`{zz", "@[`{Zz"},                                                              // the neighbours of A-Z stay
        {"\xc3\x89t\xc3\xa9 \xc4\xb0", "\xc3\x89t\xc3\xa9 \xc4\xb0", "\xc3\x89t\xc3\xa9 \xc4\xb0"},  // UTF-8 untouched
        {" \t\r ", " \t\r ", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowerCase(c.text), c.lower) << c.text;
        EXPECT_EQ(trimmed(c.text), c.trimmed) << c.text;
    }

    std::string digits;
    // The counter is an int because a char cannot reach 256 and the loop would not end. Bytes 128
    // to 255 turn negative in the cast where char is signed, and must still answer -1.
    for (int c = 0; c < 256; ++c) {
        const int value = hexValue(static_cast<char>(c));
        EXPECT_EQ(isHexDigit(static_cast<char>(c)), value >= 0) << c;
        if (value >= 0)
            digits += "0123456789abcdef"[value];
        else
            EXPECT_EQ(value, -1) << c;
    }
    EXPECT_EQ(digits, "0123456789abcdefabcdef");  // '0'-'9', 'A'-'F', 'a'-'f', in byte order
}

TEST(Milliseconds, CommaSeparatedWholePositiveNumbersOrNothing) {
    struct Case {
        const char* text;
        std::vector<milliseconds> values;
    };
    const std::vector<Case> cases = {
        {"300", {milliseconds(300)}},
        {"5000,300,5000,1000", {milliseconds(5000), milliseconds(300), milliseconds(5000), milliseconds(1000)}},
        {"007,1", {milliseconds(7), milliseconds(1)}},
        // Not a list: nothing, whatever part of it reads well.
        {"", {}},
        {"0,300", {}},
        {"300,-5", {}},
        {"+300", {}},
        {" 300", {}},
        {"300 ", {}},
        {"300,", {}},
        {",300", {}},
        {"300,,300", {}},
        {"3e2", {}},
        {"300ms", {}},
        {"99999999999999999999999", {}},  // beyond a long
    };
    // An empty vector stands for a refusal, so "300,-5" must not give back the 300 that was read
    // first.
    for (const Case& c : cases) EXPECT_EQ(millisecondsList(c.text), c.values) << '"' << c.text << '"';

    // The last argument replaces a value already set, so the outcome does not depend on the
    // environment the tests start in.
    ASSERT_EQ(setenv("QUILLANE_TEST_MILLISECONDS", "20,30", 1), 0);
    EXPECT_EQ(millisecondsSetting("QUILLANE_TEST_MILLISECONDS"), (std::vector{milliseconds(20), milliseconds(30)}));
    ASSERT_EQ(unsetenv("QUILLANE_TEST_MILLISECONDS"), 0);
    EXPECT_EQ(millisecondsSetting("QUILLANE_TEST_MILLISECONDS"), std::vector<milliseconds>());
}

}  // namespace
}  // namespace quillane::text
