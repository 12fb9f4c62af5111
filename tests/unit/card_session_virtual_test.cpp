// eid2dict against the virtual card module: each case names a card description from
// tests/fixtures/virtual-card, and the module's call log shows which calls the read made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "document/field_catalogue.h"
#include "record_expectations.h"
#include "service/proof_read.h"
#include "service/card_read.h"
#include "document/read_record.h"

using namespace quillane::card;
using namespace quillane::document;
using namespace quillane::service;

namespace quillane {
namespace {

const std::string descriptions = QUILLANE_TEST_FIXTURES "/virtual-card/";

// One line of the module's call log: the function and its key=value arguments.
struct Call {
    std::string function;
    std::map<std::string, std::string> args;

    const std::string& operator[](const std::string& key) const {
        static const std::string absent = "(absent)";
        const auto found = args.find(key);
        return found == args.end() ? absent : found->second;
    }
};

Call parseCall(const std::string& line) {
    std::istringstream words(line);
    Call call;
    words >> call.function;
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        call.args[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    return call;
}

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> catalogueLabels() {
    std::set<std::string> labels;
    for (const auto* set : {&utf8Fields, &asciiFields, &binaryFields, &blobFields}) labels.insert(set->begin(), set->end());
    return labels;
}

std::set<std::string> keysOf(const CardFields& fields) {
    std::set<std::string> keys;
    for (const auto& [label, value] : fields) keys.insert(label);
    return keys;
}

class VirtualCardRead : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests
        logPath_ = ::testing::TempDir() + "virtual-card-" + name + "-" + std::to_string(::getpid()) + ".log";
        std::remove(logPath_.c_str());
        ::setenv("PYKCS11LIB", QUILLANE_VIRTUAL_CARD_MODULE, 1);
        ::setenv("QUILLANE_VIRTUAL_CARD_LOG", logPath_.c_str(), 1);
        ::unsetenv("QUILLANE_VIRTUAL_CARD");
    }

    void TearDown() override { std::remove(logPath_.c_str()); }

    static EIDData readCard(const std::string& description) {
        ::setenv("QUILLANE_VIRTUAL_CARD", (descriptions + description).c_str(), 1);
        return eid2dict();
    }

    // A read of the card that the text describes, written to a file of this test's own.
    EIDData readDescribed(const std::string& text) {
        const std::string path = logPath_ + ".card";
        std::ofstream(path, std::ios::binary) << text;
        ::setenv("QUILLANE_VIRTUAL_CARD", path.c_str(), 1);
        EIDData record = eid2dict();
        std::remove(path.c_str());
        ::unsetenv("QUILLANE_VIRTUAL_CARD");
        return record;
    }

    std::vector<Call> calls() const {
        std::ifstream log(logPath_);
        std::vector<Call> result;
        for (std::string line; std::getline(log, line);) result.push_back(parseCall(line));
        return result;
    }

    std::vector<Call> callsOf(const std::string& function) const {
        std::vector<Call> matching;
        for (const Call& call : calls()) {
            if (call.function == function) matching.push_back(call);
        }
        return matching;
    }

    std::string logPath_;
};

// Test names from the description files: "first-slot-refuses.txt" → "first_slot_refuses".
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.description;
    name.erase(name.find('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

void expectSuccess(const EIDData& record) {
    EXPECT_EQ(record.EidreaderVersion, "1.0.9");
    EXPECT_TRUE(record.Success);
    EXPECT_EQ(record.Message, "OK");
    EXPECT_EQ(record.EidreaderCountry, "BE");
}

TEST_F(VirtualCardRead, SampleCardGivesEveryCatalogueFieldEncodedAndNothingElse) {
    const EIDData record = eid2dict();  // no description: the sample card
    expectSuccess(record);
    EXPECT_EQ(keysOf(record.ExtraFields), catalogueLabels());

    const CardFields& fields = record.ExtraFields;
    EXPECT_EQ(fields.at("surname"), "Dubois-Lef\xC3\xA8vre");
    EXPECT_EQ(fields.at("firstnames"), "\xC3\x89milie Zo\xC3\xAB");
    EXPECT_EQ(fields.at("address_street_and_number"), "Rue de l'Exemple 42");
    EXPECT_EQ(fields.at("national_number"), "88031524609");
    EXPECT_EQ(fields.at("carddata_os_number"), "\x11");  // one byte each, as the middleware gives them
    EXPECT_EQ(fields.at("carddata_os_version"), "\x20");
    EXPECT_EQ(fields.at("carddata_appl_int_version"), "\x01");
    EXPECT_EQ(fields.at("carddata_key_exchange_version"), std::string(1, '\0'));
    EXPECT_EQ(fields.at("chip_number"), "98538ae5affe24ecdf019348aa6c9c51");
    EXPECT_EQ(fields.at("photo_hash").size(), 96u);  // SHA-384, as on an applet-1.8 card
    const std::string photo = fileBytes(QUILLANE_TEST_FIXTURES "/../../virtual-card/sample-photo.jpg");
    ASSERT_GT(photo.size(), 1000u);
    EXPECT_EQ(fields.at("PHOTO_FILE"), toBase64(photo));
}

struct FailureCase {
    const char* description;
    const char* message;
};

class VirtualCardFailure : public VirtualCardRead, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VirtualCardFailure, ReportsTheFailureWithoutCardFields) {
    expectFailure(readCard(GetParam().description), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFailure, VirtualCardFailure,
    ::testing::Values(
        FailureCase{"initialize-fails.txt", "Middleware not properly installed or initialized: pkcs11: 0x5: CKR_GENERAL_ERROR"},
        FailureCase{"slot-count-fails.txt", "Error getting slot list: pkcs11: 0x30: CKR_DEVICE_ERROR"},
        FailureCase{"slot-list-fails.txt", "Error getting slot list: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
        FailureCase{"no-slots.txt", "Could not find any reader with a card inserted"},
        FailureCase{"readers-without-card.txt", "Could not find any reader with a card inserted"},
        FailureCase{"every-slot-refuses.txt", "Could not find any reader with a card inserted"},
        FailureCase{"data-search-init-fails.txt", "Error initializing find objects: pkcs11: 0x90: CKR_OPERATION_ACTIVE"},
        FailureCase{"data-search-fails.txt", "Error finding data objects: pkcs11: 0x80000001: "},
        FailureCase{"certificate-search-init-fails.txt",
                    "Error initializing find certificate objects: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID"},
        FailureCase{"certificate-search-fails.txt", "Error finding certificate objects: pkcs11: 0x30: CKR_DEVICE_ERROR"},
        // Answers the read cannot hold: a slot count no array is made for, a list with a gap.
        FailureCase{"slot-count-too-large.txt", "Error getting slot list: pkcs11: 0x2: CKR_HOST_MEMORY"},
        FailureCase{"slot-count-beyond-any-array.txt", "Error getting slot list: pkcs11: 0x2: CKR_HOST_MEMORY"},
        FailureCase{"slot-list-entry-null.txt", "Failed to load middleware library: " QUILLANE_VIRTUAL_CARD_MODULE}),
    caseName<FailureCase>);

// The count of the first C_GetSlotList is checked before an array is made for it: up to 65536 slots
// the read goes on (and the second call, with the array, says there is one); beyond, no second call.
TEST_F(VirtualCardRead, SlotCountIsCheckedBeforeAnyArrayIsMade) {
    for (const auto& [count, accepted] : {std::pair{"65536", true}, {"65537", false}, {"0xFFFFFFFF", false}}) {
        SCOPED_TRACE(count);
        std::remove(logPath_.c_str());
        const EIDData record = readDescribed(std::string("sample\nclaim-count slots ") + count + "\n");
        EXPECT_EQ(record.Success, accepted) << record.Message;
        const auto slotLists = callsOf("C_GetSlotList");
        ASSERT_EQ(slotLists.size(), accepted ? 2u : 1u);
        EXPECT_EQ(slotLists[0]["count"], std::to_string(std::stoul(count, nullptr, 0)));
        if (accepted) {
            EXPECT_EQ(slotLists[1]["list"], count);
        }
    }
}

// A slot list without a token is asked once more before the read says "no card" (the eID middleware's
// first list after pcscd restarted shows none); a card there from the start costs no second pair.
TEST_F(VirtualCardRead, EmptySlotListIsAskedOnceMore) {
    for (const auto& [description, slotLists] :
         {std::pair{"readers-without-card.txt", 4u}, {"no-slots.txt", 4u}, {"first-slot-refuses.txt", 2u}}) {
        SCOPED_TRACE(description);
        std::remove(logPath_.c_str());
        readCard(description);
        const auto calls = callsOf("C_GetSlotList");
        ASSERT_EQ(calls.size(), slotLists);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i]["list"], i % 2 == 0 ? "null" : calls[i - 1]["count"]);  // count, then the array
        }
    }
}

// A function list with a null entry where the read would call is no list to use: the read fails
// before C_Initialize, as for a module without one, whichever entry is missing.
TEST_F(VirtualCardRead, FunctionListWithAGapFailsLikeNoList) {
    for (const char* entry : {"C_Initialize", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit", "C_FindObjects",
                              "C_FindObjectsFinal", "C_GetAttributeValue", "C_CloseSession"}) {
        SCOPED_TRACE(entry);
        std::remove(logPath_.c_str());
        expectFailure(readDescribed(std::string("sample\nnull-entry ") + entry + "\n"),
                      "Failed to load middleware library: " QUILLANE_VIRTUAL_CARD_MODULE);
        const std::vector<Call> log = calls();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].function, "C_GetFunctionList");
    }
    expectSuccess(eid2dict());  // the sample card's full list again
}

TEST_F(VirtualCardRead, ModuleThatCannotBeLoadedIsNamedInTheMessage) {
    ::setenv("PYKCS11LIB", "", 1);  // empty: handed to the loader as it is, no default name
    expectFailure(eid2dict(), "Failed to load middleware library: ");
    const std::string missing = ::testing::TempDir() + "no-such-module.so";
    ::setenv("PYKCS11LIB", missing.c_str(), 1);
    expectFailure(eid2dict(), "Failed to load middleware library: " + missing);
}

struct FieldsCase {
    const char* description;
    CardFields expected;  // the whole card-field map of the successful read
};

class VirtualCardFields : public VirtualCardRead, public ::testing::WithParamInterface<FieldsCase> {};

TEST_P(VirtualCardFields, ReadSucceedsWithExactlyTheseFields) {
    const EIDData record = readCard(GetParam().description);
    expectSuccess(record);
    EXPECT_EQ(record.ExtraFields, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, VirtualCardFields,
    ::testing::Values(FieldsCase{"last-object-wins.txt", {{"surname", "FromCertificate"}, {"firstnames", "Second"}}},
                      FieldsCase{
                          "failed-attribute-reads.txt",
                          {{"surname", "Dubois"}, {"gender", "F"}, {"location_of_birth", "Namur"}, {"address_zip", "5000"}}},
                      FieldsCase{"more-than-100-data-objects.txt",
                                 {{"surname", "Hundredth"}, {"firstnames", "Only"}, {"nationality", "FromCertificate"}}},
                      FieldsCase{"near-miss-labels.txt", {}},
                      FieldsCase{"odd-bytes.txt",
                                 {{"surname", std::string("Du\0bois \xFF\xFE  ", 12)},
                                  {"carddata_appl_version", std::string(1, '\0')},
                                  {"chip_number", "0aff"},
                                  {"PHOTO_FILE", "/w=="}}}),
    caseName<FieldsCase>);

// Over-long answers are outside the standard; the read must stay within its buffers and still use
// every real object (AddressSanitizer builds catch a read past them).
TEST_F(VirtualCardRead, AbsurdCountsAndLengthsStayWithinTheBuffers) {
    const EIDData record = readCard("absurd-counts.txt");
    expectSuccess(record);
    EXPECT_EQ(keysOf(record.ExtraFields), catalogueLabels());
    EXPECT_EQ(record.ExtraFields.at("surname"), "Overlong");
}

TEST_F(VirtualCardRead, FirstSlotThatAcceptsASessionIsUsed) {
    expectSuccess(readCard("first-slot-refuses.txt"));
    const auto opens = callsOf("C_OpenSession");
    ASSERT_EQ(opens.size(), 2u);  // the reader without a card is not listed
    EXPECT_EQ(opens[0]["slot"], "1");
    EXPECT_EQ(opens[0]["rv"], "0xE1");
    EXPECT_EQ(opens[1]["slot"], "2");
    EXPECT_EQ(opens[1]["rv"], "0x0");
}

TEST_F(VirtualCardRead, HangingCallIsWaitedFor) { expectSuccess(readCard("slow-search.txt")); }

// The calls of one read of the sample card, in order, with what each passes.
TEST_F(VirtualCardRead, CallLogShowsTheContract) {
    expectSuccess(eid2dict());
    expectSuccess(eid2dict());
    const std::vector<Call> log = calls();

    const std::set<std::string> allowed = {"C_GetFunctionList",  "C_Initialize",        "C_GetSlotList",
                                           "C_OpenSession",      "C_FindObjectsInit",   "C_FindObjects",
                                           "C_FindObjectsFinal", "C_GetAttributeValue", "C_CloseSession"};
    for (const Call& call : log) EXPECT_TRUE(allowed.count(call.function)) << call.function;

    const auto initializations = callsOf("C_Initialize");
    ASSERT_EQ(initializations.size(), 2u);
    for (const Call& call : initializations) {
        EXPECT_EQ(call["flags"], "0x2");
        EXPECT_EQ(call["mutexes"], "null");
        EXPECT_EQ(call["reserved"], "null");
    }
    EXPECT_EQ(initializations[1]["rv"], "0x191");  // already initialised by the first read

    // One read: the log of the second, from its C_GetFunctionList on.
    std::vector<Call> read;
    for (auto call = log.rbegin(); call != log.rend(); ++call) {
        read.insert(read.begin(), *call);
        if (call->function == "C_GetFunctionList") break;
    }
    std::vector<std::string> prologue;
    for (std::size_t i = 0; i < 5 && i < read.size(); ++i) prologue.push_back(read[i].function);
    EXPECT_EQ(prologue,
              (std::vector<std::string>{"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession"}));
    ASSERT_GE(read.size(), 5u);
    EXPECT_EQ(read[2]["tokenPresent"], "1");
    EXPECT_EQ(read[2]["list"], "null");
    EXPECT_EQ(read[3]["list"], "1");
    EXPECT_EQ(read[4]["flags"], "0x4");
    EXPECT_EQ(read[4]["application"], "null");
    EXPECT_EQ(read[4]["notify"], "null");

    // One search per kept label, in bytewise order: every data search, then every certificate search.
    const std::vector<std::string_view>& labels = keptLabels();
    ASSERT_TRUE(std::is_sorted(labels.begin(), labels.end()));
    std::size_t at = 5;
    std::vector<std::string> dataObjectsFound;
    for (const char* objectClass : {"0", "1"}) {
        for (const std::string_view label : labels) {
            ASSERT_LT(at + 2, read.size());
            SCOPED_TRACE(std::string(label) + " class " + objectClass);
            EXPECT_EQ(read[at].function, "C_FindObjectsInit");
            EXPECT_EQ(read[at]["count"], "2");
            EXPECT_EQ(read[at]["class"], objectClass);
            EXPECT_EQ(read[at]["label"], label);
            EXPECT_EQ(read[at + 1].function, "C_FindObjects");
            EXPECT_EQ(read[at + 1]["max"], "100");
            // The sample's kept objects are data objects, one per label; no certificate carries one.
            EXPECT_EQ(read[at + 1]["count"], objectClass == std::string("0") ? "1" : "0");
            EXPECT_EQ(read[at + 2].function, "C_FindObjectsFinal");
            at += 3;
        }
    }
    // Each object found: its label's length, the label, its value's length, the value.
    std::vector<std::string> objectsRead;
    for (; at + 3 < read.size(); at += 4) {
        const Call& labelLength = read[at];
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(read[at + i].function, "C_GetAttributeValue");
            EXPECT_EQ(read[at + i]["count"], "1");
            EXPECT_EQ(read[at + i]["object"], labelLength["object"]);
            EXPECT_EQ(read[at + i]["types"], i < 2 ? "0x3" : "0x11");
        }
        EXPECT_EQ(labelLength["buffers"], "null");
        EXPECT_EQ(read[at + 1]["buffers"], labelLength["lengths"]);
        EXPECT_EQ(read[at + 2]["buffers"], "null");
        EXPECT_EQ(read[at + 3]["buffers"], read[at + 2]["lengths"]);
        objectsRead.push_back(labelLength["object"]);
    }
    EXPECT_EQ(objectsRead.size(), labels.size());
    EXPECT_EQ(std::set<std::string>(objectsRead.begin(), objectsRead.end()).size(), objectsRead.size());
    ASSERT_EQ(at + 1, read.size());
    EXPECT_EQ(read.back().function, "C_CloseSession");
    EXPECT_EQ(read.back()["session"], read[4]["session"]);
    EXPECT_EQ(read.back()["rv"], "0x0");
}

// A failing search stops the read with its class's message, wherever it comes: the first, a middle
// and the last label of each class; every search made before it was finished.
TEST_F(VirtualCardRead, FailingSearchStopsTheReadAtItsPlace) {
    const std::vector<std::string_view>& labels = keptLabels();
    const struct {
        const char* objectClass;
        const char* call;
        const char* message;
        std::size_t searchesBefore;  // of the other class
    } kinds[] = {
        {"data", "C_FindObjectsInit", "Error initializing find objects: pkcs11: 0x30: CKR_DEVICE_ERROR", 0},
        {"data", "C_FindObjects", "Error finding data objects: pkcs11: 0x30: CKR_DEVICE_ERROR", 0},
        {"certificate", "C_FindObjectsInit", "Error initializing find certificate objects: pkcs11: 0x30: CKR_DEVICE_ERROR",
         labels.size()},
        {"certificate", "C_FindObjects", "Error finding certificate objects: pkcs11: 0x30: CKR_DEVICE_ERROR", labels.size()},
    };
    for (const auto& kind : kinds) {
        for (const std::size_t position : {std::size_t{0}, labels.size() / 2, labels.size() - 1}) {
            const std::string label(labels[position]);
            SCOPED_TRACE(std::string(kind.call) + " " + kind.objectClass + " " + label);
            std::remove(logPath_.c_str());
            expectFailure(readDescribed("sample\nfail " + std::string(kind.call) + " " + kind.objectClass + " " + label +
                                        " CKR_DEVICE_ERROR\n"),
                          kind.message);
            const auto inits = callsOf("C_FindObjectsInit");
            ASSERT_EQ(inits.size(), kind.searchesBefore + position + 1);
            EXPECT_EQ(inits.back()["label"], label);
            const bool initFailed = kind.call == std::string("C_FindObjectsInit");
            EXPECT_EQ(callsOf("C_FindObjectsFinal").size(), inits.size() - (initFailed ? 1 : 0));
            EXPECT_TRUE(callsOf("C_GetAttributeValue").empty());  // no value is read before every search is done
            EXPECT_EQ(callsOf("C_CloseSession").size(), 1u);
        }
    }
}

// Some modules ignore the label in a template and answer every object of the class: each search
// then keeps only its own label's objects, so the result is the same.
TEST_F(VirtualCardRead, ModuleThatIgnoresTheLabelGivesTheSameFields) {
    const EIDData expected = readCard("last-object-wins.txt");
    expectSuccess(expected);
    const EIDData ignoring = readDescribed(fileBytes(descriptions + "last-object-wins.txt") + "ignore-label-in-search\n");
    expectSuccess(ignoring);
    EXPECT_EQ(ignoring.ExtraFields, expected.ExtraFields);
    const EIDData sample = readDescribed("sample\nignore-label-in-search\n");
    expectSuccess(sample);
    EXPECT_EQ(sample.ExtraFields, eid2dict().ExtraFields);
}

// The document of a read with a proof, or the failure document the service makes of its message.
std::string proofAnswer(std::string_view payload) {
    reader::Outcome outcome = readWithProof(payload);
    return outcome.failure ? failureDocument(*outcome.failure) : std::move(outcome.payload);
}

// A read with a proof searches the kept labels and the proof's files as data objects, no
// certificate, then the card's key, which signs the 48-byte challenge once.
TEST_F(VirtualCardRead, ProofReadSearchesDataObjectsAndTheKeyThenSignsOnce) {
    const std::string document = proofAnswer(encodeProofRequest({"https://portal.example.be", "AAECAwQFBgcICQoLDA0ODw"}));
    ASSERT_NE(document.find("\"cardSignature\":\""), std::string::npos) << document.substr(0, 300);
    std::vector<std::string> searched;
    for (const Call& call : callsOf("C_FindObjectsInit")) searched.push_back(call["class"] + " " + call["label"]);
    std::vector<std::string> expected;
    for (const char* label :
         {"DATA_FILE", "SIGN_DATA_FILE", "ADDRESS_FILE", "SIGN_ADDRESS_FILE", "CERT_RN_FILE", "BASIC_KEY_FILE"})
        expected.push_back(std::string("0 ") + label);
    for (const std::string_view label : keptLabels()) expected.push_back("0 " + std::string(label));
    expected.push_back("3 Card");
    EXPECT_EQ(searched, expected);
    const auto signs = callsOf("C_Sign");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(callsOf("C_SignInit").size(), 1u);
    EXPECT_EQ(signs[0]["rv"], "0x0");
    const std::vector<Call> log = calls();
    EXPECT_EQ(log.back().function, "C_CloseSession");
}

TEST_F(VirtualCardRead, FailingKeySearchOrSignatureFailsTheProofRead) {
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {"fail C_FindObjectsInit key CKR_DEVICE_ERROR", "Error initializing find key objects: pkcs11: 0x30: CKR_DEVICE_ERROR"},
        {"fail C_FindObjects key CKR_DEVICE_REMOVED", "Error finding key objects: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
        {"fail C_SignInit CKR_KEY_HANDLE_INVALID", "Error signing with the card's key: pkcs11: 0x60: CKR_KEY_HANDLE_INVALID"},
        {"fail C_Sign CKR_GENERAL_ERROR", "Error signing with the card's key: pkcs11: 0x5: CKR_GENERAL_ERROR"},
    };
    const std::string path = logPath_ + ".card";
    for (const auto& [fault, message] : cases) {
        SCOPED_TRACE(fault);
        std::remove(logPath_.c_str());
        std::ofstream(path, std::ios::binary) << "sample\n" << fault << "\n";
        ::setenv("QUILLANE_VIRTUAL_CARD", path.c_str(), 1);
        const std::string document = proofAnswer(encodeProofRequest({"https://portal.example.be", "AAECAwQFBgcICQoLDA0ODw"}));
        EXPECT_EQ(document, R"({"eidreader_version":"1.0.9","success":false,"message":")" + std::string(message) + "\"}");
        EXPECT_EQ(callsOf("C_CloseSession").size(), 1u);
    }
    std::remove(path.c_str());
    ::unsetenv("QUILLANE_VIRTUAL_CARD");
}

// After a failed search the search is finished (unless it never started) and the session closed
// exactly once; a read that ends before the session opens closes nothing.
struct CleanUpCase {
    const char* description;
    std::size_t findObjectsFinals;
    bool opensSession;
};

class VirtualCardCleanUp : public VirtualCardRead, public ::testing::WithParamInterface<CleanUpCase> {};

TEST_P(VirtualCardCleanUp, SessionClosedOnceAndSearchesFinished) {
    EXPECT_FALSE(readCard(GetParam().description).Success);
    EXPECT_EQ(callsOf("C_FindObjectsFinal").size(), GetParam().findObjectsFinals);
    const auto opened = callsOf("C_OpenSession");
    const auto closed = callsOf("C_CloseSession");
    if (!GetParam().opensSession) {
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(closed.empty());
        return;
    }
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["session"], opened[0]["session"]);
    EXPECT_EQ(closed[0]["rv"], "0x0");
    const std::vector<Call> log = calls();
    EXPECT_EQ(log.back().function, "C_CloseSession");
}

INSTANTIATE_TEST_SUITE_P(EveryFailurePath, VirtualCardCleanUp,
                         ::testing::Values(CleanUpCase{"initialize-fails.txt", 0, false},
                                           CleanUpCase{"slot-list-fails.txt", 0, false},
                                           CleanUpCase{"slot-count-too-large.txt", 0, false},
                                           CleanUpCase{"data-search-init-fails.txt", 0, true},
                                           CleanUpCase{"data-search-fails.txt", 1, true},
                                           // every data search (one per kept label) was finished
                                           CleanUpCase{"certificate-search-init-fails.txt", 36, true},
                                           CleanUpCase{"certificate-search-fails.txt", 37, true}),
                         caseName<CleanUpCase>);

// Reads side by side share the module; each gets its own session and the whole card.
TEST_F(VirtualCardRead, ConcurrentReadsEachGetTheWholeCard) {
    constexpr int threads = 8;
    constexpr int readsPerThread = 5;
    std::vector<EIDData> records(threads * readsPerThread);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&records, t] {
            for (int r = 0; r < readsPerThread; ++r) records[t * readsPerThread + r] = eid2dict();
        });
    }
    for (auto& worker : workers) worker.join();

    const CardFields& first = records.front().ExtraFields;
    EXPECT_EQ(keysOf(first), catalogueLabels());
    for (const EIDData& record : records) {
        expectSuccess(record);
        EXPECT_EQ(record.ExtraFields, first);
    }
    std::multiset<std::string> opened, closed;
    for (const Call& call : callsOf("C_OpenSession")) opened.insert(call["session"]);
    for (const Call& call : callsOf("C_CloseSession")) closed.insert(call["session"]);
    EXPECT_EQ(opened.size(), records.size());
    EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()).size(), records.size());
    EXPECT_EQ(closed, opened);
    int initialisedNow = 0;
    for (const Call& call : callsOf("C_Initialize")) initialisedNow += call["rv"] == "0x0";
    EXPECT_LE(initialisedNow, 1);
}

}  // namespace
}  // namespace quillane
