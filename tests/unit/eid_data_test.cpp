#include "document/eid_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/field_catalogue.h"

using namespace quillane::document;

namespace quillane {
namespace {

using namespace std::string_literals;

EIDData failure(std::string message) { return {"1.0.9", false, std::move(message), "", {}}; }

EIDData completeRead(CardFields fields = {}) { return {"1.0.9", true, "OK", "BE", std::move(fields)}; }

std::string marshal(const EIDData& record) { return record.MarshalJSON(); }

// The top-level keys of a flat object, in document order. Enough for documents whose keys hold no
// escapes and whose string values hold no escaped quotation marks.
std::vector<std::string> keysOf(const std::string& document) {
    std::vector<std::string> keys;
    bool inString = false, isKey = true;
    std::string current;
    for (std::size_t i = 1; i + 1 < document.size(); ++i) {
        const char c = document[i];
        if (inString) {
            if (c == '\\') {
                current += document[++i];
            } else if (c == '"') {
                inString = false;
                if (isKey) keys.push_back(current);
            } else {
                current += c;
            }
        } else if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == ':') {
            isKey = false;
        } else if (c == ',') {
            isKey = true;
        }
    }
    return keys;
}

TEST(MarshalJSON, PlainForm) {
    struct Case {
        const char* name;
        EIDData record;
        std::string expected;
    };
    const Case cases[] = {
        {"failure has three members and no country", failure("pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"),
         R"({"eidreader_version":"1.0.9","success":false,"message":"pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"})"},
        {"complete read without card fields keeps record order", completeRead(),
         R"({"eidreader_version":"1.0.9","success":true,"message":"OK","eidreader_country":"BE"})"},
        {"windows path in message", failure("Could not load the module C:\\Windows\\System32\\beidpkcs11.dll"),
         R"({"eidreader_version":"1.0.9","success":false,"message":"Could not load the module C:\\Windows\\System32\\beidpkcs11.dll"})"},
        {"invalid byte and html in message", failure("caf\xe9 <b>&"),
         R"({"eidreader_version":"1.0.9","success":false,"message":"caf\ufffd \u003cb\u003e\u0026"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(marshal(c.record), c.expected) << c.name;
}

TEST(MarshalJSON, MergedFormSortsFixedMembersAmongCardFields) {
    struct Case {
        const char* name;
        EIDData record;
        std::string expected;
    };
    const Case cases[] = {
        {"single surname", completeRead({{"surname", "Peeters"}}),
         R"({"eidreader_country":"BE","eidreader_version":"1.0.9","message":"OK","success":true,"surname":"Peeters"})"},
        {"card fields before, between and after the fixed keys",
         completeRead({{"PHOTO_FILE", "/9j/"}, {"gender", "M"}, {"zzz", "z"}}),
         R"({"PHOTO_FILE":"/9j/","eidreader_country":"BE","eidreader_version":"1.0.9","gender":"M","message":"OK","success":true,"zzz":"z"})"},
        {"empty country stays out of the merged form", EIDData{"1.0.9", true, "OK", "", {{"surname", "X"}}},
         R"({"eidreader_version":"1.0.9","message":"OK","success":true,"surname":"X"})"},
        {"a card field named like a fixed member replaces it", completeRead({{"message", "card"}}),
         R"({"eidreader_country":"BE","eidreader_version":"1.0.9","message":"card","success":true})"},
        {"prefix key sorts first", completeRead({{"success_x", "1"}, {"succes", "0"}}),
         R"({"eidreader_country":"BE","eidreader_version":"1.0.9","message":"OK","succes":"0","success":true,"success_x":"1"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(marshal(c.record), c.expected) << c.name;
}

TEST(MarshalJSON, FullCatalogueKeyOrder) {
    CardFields fields;
    for (const auto* set : {&utf8Fields, &asciiFields, &binaryFields, &blobFields})
        for (const std::string& label : *set) fields[label] = "v";
    ASSERT_EQ(fields.size(), 36u);

    const std::vector<std::string> expected = {"PHOTO_FILE",
                                               "address_municipality",
                                               "address_street_and_number",
                                               "address_zip",
                                               "basic_key_hash",
                                               "card_number",
                                               "carddata_appl_int_version",
                                               "carddata_appl_lifecycle",
                                               "carddata_appl_version",
                                               "carddata_glob_os_version",
                                               "carddata_key_exchange_version",
                                               "carddata_os_number",
                                               "carddata_os_version",
                                               "carddata_pkcs1_support",
                                               "carddata_soft_mask_number",
                                               "carddata_soft_mask_version",
                                               "chip_number",
                                               "date_and_country_of_protection",
                                               "date_of_birth",
                                               "document_type",
                                               "duplicata",
                                               "eidreader_country",
                                               "eidreader_version",
                                               "first_letter_of_third_given_name",
                                               "firstnames",
                                               "gender",
                                               "issuing_municipality",
                                               "location_of_birth",
                                               "member_of_family",
                                               "message",
                                               "national_number",
                                               "nationality",
                                               "nobility",
                                               "photo_hash",
                                               "special_organization",
                                               "special_status",
                                               "success",
                                               "surname",
                                               "validity_begin_date",
                                               "validity_end_date"};
    EXPECT_EQ(keysOf(marshal(completeRead(fields))), expected);
}

TEST(MarshalJSON, CardBytesAreEscapedOnce) {
    const EIDData record =
        completeRead({{"surname", "Mu\xc3\xb1oz\0<\x1b\xe9\xe2\x80\xa8\""s}, {"address_street_and_number", "Rue \\ 1\x7f"}});
    EXPECT_EQ(marshal(record), R"({"address_street_and_number":"Rue \\ 1)"
                               "\x7f"
                               R"(","eidreader_country":"BE","eidreader_version":"1.0.9","message":"OK","success":true,)"
                               R"("surname":"Mu)"
                               "\xc3\xb1"
                               R"(oz\u0000\u003c\u001b\ufffd\u2028\""})");
}

TEST(MarshalJSON, CompactAndNoTrailingLineFeed) {
    const std::string document =
        marshal(completeRead({{"surname", "Van den Berg"}, {"firstnames", "An Marie"}, {"PHOTO_FILE", "AA=="}}));
    ASSERT_FALSE(document.empty());
    EXPECT_EQ(document.front(), '{');
    EXPECT_EQ(document.back(), '}');
    // Outside strings: blanks only appear inside the two values that hold them.
    std::string outsideStrings;
    bool inString = false;
    for (std::size_t i = 0; i < document.size(); ++i) {
        if (inString && document[i] == '\\')
            ++i;
        else if (document[i] == '"')
            inString = !inString;
        else if (!inString)
            outsideStrings += document[i];
    }
    EXPECT_EQ(outsideStrings.find_first_of(" \t\r\n"), std::string::npos) << outsideStrings;
}

TEST(MarshalJSON, LeavesRecordUnchangedAndRepeats) {
    for (const EIDData& record : {failure("boom"), completeRead(), completeRead({{"surname", "A\xe9"}})}) {
        const EIDData before = record;
        EXPECT_EQ(record.MarshalJSON(), record.MarshalJSON());
        EXPECT_EQ(record.EidreaderVersion, before.EidreaderVersion);
        EXPECT_EQ(record.Success, before.Success);
        EXPECT_EQ(record.Message, before.Message);
        EXPECT_EQ(record.EidreaderCountry, before.EidreaderCountry);
        EXPECT_EQ(record.ExtraFields, before.ExtraFields);
    }
}

}  // namespace
}  // namespace quillane
