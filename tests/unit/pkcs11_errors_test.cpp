/*
 * Checks the lookup from PKCS#11 return values to their CKR_ names, and the error text built with
 * it. A separately written list of ranges is expanded into a set, the lookup is probed over many
 * values, and the two sets are compared whole, so a missing name fails just as a surplus one does.
 * The text test then pins the exact output for values inside and outside the table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "card/pkcs11_errors.h"

using namespace quillane::card;

namespace quillane {
namespace {

// The named return values, written as ranges independently of the table's own list.
std::set<unsigned long> expectedNamedValues() {
    // Both ends are inclusive, and the gaps count too: 0x4 lies between the first two ranges and
    // must stay nameless.
    const std::vector<std::pair<unsigned long, unsigned long>> ranges{
        {0x0, 0x3},     {0x5, 0xA},
        {0x10, 0x13},   {0x20, 0x21},
        {0x30, 0x32},   {0x40, 0x41},
        {0x50, 0x51},   {0x54, 0x54},
        {0x60, 0x60},   {0x62, 0x6A},
        {0x70, 0x71},   {0x82, 0x82},
        {0x90, 0x91},   {0xA0, 0xA4},
        {0xB0, 0xB1},   {0xB3, 0xB8},
        {0xC0, 0xC1},   {0xD0, 0xD1},
        {0xE0, 0xE2},   {0xF0, 0xF2},
        {0x100, 0x105}, {0x110, 0x110},
        {0x112, 0x115}, {0x120, 0x121},
        {0x130, 0x130}, {0x150, 0x150},
        {0x160, 0x160}, {0x170, 0x170},
        {0x180, 0x180}, {0x190, 0x191},
        {0x1A0, 0x1A1}, {0x1B0, 0x1B1},
        {0x200, 0x200}, {0x80000000, 0x80000000},
    };
    std::set<unsigned long> values;
    for (const auto& [first, last] : ranges) {
        for (unsigned long value = first; value <= last; ++value) values.insert(value);
    }
    return values;
}

TEST(Pkcs11ReturnValueNames, NameExactlyTheEightyEightListedValues) {
    const std::set<unsigned long> expected = expectedNamedValues();
    // Guards the ranges themselves: an overlap would collapse in the set and lower the count.
    ASSERT_EQ(expected.size(), 88u);

    // Every value up to well past the last standard code, plus the vendor range's edges.
    std::vector<unsigned long> probes;
    for (unsigned long value = 0; value <= 0x400; ++value) probes.push_back(value);
    // 0x80000191 is the named 0x191 with the top bit set, so a lookup that masked that bit would
    // wrongly name it.
    for (unsigned long value : {0x7FFFFFFFul, 0x80000000ul, 0x80000001ul, 0x80000191ul, 0xFFFFFFFFul}) {
        probes.push_back(value);
    }
    std::set<unsigned long> named;
    for (unsigned long value : probes) {
        const std::string_view name = pkcs11ReturnValueName(value);
        if (name.empty()) continue;
        named.insert(value);
        EXPECT_EQ(name.substr(0, 4), "CKR_") << std::hex << value;
    }
    EXPECT_EQ(named, expected);
}

TEST(Pkcs11ErrorText, FormatsValueInUpperCaseHexAndItsName) {
    // The hex digits carry no leading zeros; rows such as 0x6A and 0xB8 pin the upper case.
    const std::vector<std::pair<unsigned long, std::string>> cases{
        {0x0, "pkcs11: 0x0: CKR_OK"},
        {0x30, "pkcs11: 0x30: CKR_DEVICE_ERROR"},
        {0x6A, "pkcs11: 0x6A: CKR_KEY_UNEXTRACTABLE"},
        {0xB8, "pkcs11: 0xB8: CKR_SESSION_READ_WRITE_SO_EXISTS"},
        {0xF0, "pkcs11: 0xF0: CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
        {0x191, "pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1B1, "pkcs11: 0x1B1: CKR_NEXT_OTP"},
        {0x200, "pkcs11: 0x200: CKR_FUNCTION_REJECTED"},
        {0x80000000, "pkcs11: 0x80000000: CKR_VENDOR_DEFINED"},
        // Outside the table: the text ends in a colon and a blank.
        {0x4, "pkcs11: 0x4: "},
        {0x1B, "pkcs11: 0x1B: "},
        {0x140, "pkcs11: 0x140: "},
        {0x1C0, "pkcs11: 0x1C0: "},
        {0x80000001, "pkcs11: 0x80000001: "},
    };
    for (const auto& [rv, text] : cases) EXPECT_EQ(pkcs11ErrorText(rv), text);
}

}  // namespace
}  // namespace quillane
