#pragma once
// ASCII text as protocols and settings files spell it: case folding that leaves every other byte
// alone (no locale, no UTF-8 reading), blanks around a value, hexadecimal digits.
#include <string>
#include <string_view>

namespace quillane::text {

constexpr char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

inline std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = lowerCase(c);
    return lower;
}

// Without the spaces, tabs and carriage returns around it: HTTP's optional white space, and what
// a settings file written on Windows leaves at a line's end. (A field value that reaches us never
// holds a carriage return: the parser refuses one that does not end a line.)
constexpr std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

}  // namespace quillane::text
