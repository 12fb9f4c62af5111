// The virtual card module on its own, loaded as the service loads it: searches by template and the
// faults they can carry, the sample card's signed files, and the Card key's signatures, all checked
// with libcrypto against the keys the card's own files name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/pkcs11.h"

namespace quillane {
namespace {

// Drives a PKCS#11 module through its function list and compares its answers with expected return
// codes, bytes and log lines. The fixture writes a card description to a scratch file, points an
// environment variable at it and initialises the module; finalising it lets the next case load
// another card. Helpers carry handles from a search to the reading of attributes, and the bytes
// read go on to libcrypto functions that verify signatures with keys from the card's own files.
// The function list is shared by the whole process, while the session and the scratch files belong
// to one test.
const std::string descriptions = QUILLANE_TEST_FIXTURES "/virtual-card/";
const std::string proofKeys = QUILLANE_TEST_FIXTURES "/proof/";

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string and
// no error, so a wrong path shows up only in the comparison or the parsing that uses the bytes.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The tests keep bytes in strings, while libcrypto and PKCS#11 want unsigned pointers. Both
// overloads point into the string itself, so the pointer is good only until the string is resized
// or destroyed.
const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// ---- libcrypto, as a site's server checks what the card signed

template <typename T, void (*Free)(T*)>
struct Freeing {
    // The free function is part of the type, so the aliases below need no deleter passed to them.
    // unique_ptr does not call it for null, which lets a failed parse travel as an empty pointer.
    void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Freeing<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freeing<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freeing<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Certificate = std::unique_ptr<X509, Freeing<X509, X509_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freeing<ECDSA_SIG, ECDSA_SIG_free>>;

std::string sha384(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The buffer holds the longest digest libcrypto makes, and size says how much was written, 48
    // bytes here. It is an EXPECT because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha384(), nullptr), 1);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

Key publicKey(const std::string& subjectPublicKeyInfo) {
    // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a cursor of its
    // own. Bytes that do not parse give an empty Key, which the tests assert on before they use
    // it.
    const unsigned char* cursor = bytesOf(subjectPublicKeyInfo);
    return Key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(subjectPublicKeyInfo.size())));
}

Certificate certificate(const std::string& der) {
    const unsigned char* cursor = bytesOf(der);
    return Certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

Key certificateKey(const std::string& der) {
    const Certificate parsed = certificate(der);
    // X509_get_pubkey hands out a reference of its own, so the key outlives the certificate, which
    // is freed when this function returns.
    return Key(parsed ? X509_get_pubkey(parsed.get()) : nullptr);
}

// A DER ECDSA-SHA384 signature over the data, as the national register signs the card's files.
bool verifiesSha384(EVP_PKEY* key, const std::string& data, const std::string& signature) {
    const DigestContext context(EVP_MD_CTX_new());
    // Each call runs only if the ones before it succeeded. The results are compared with 1 because
    // libcrypto reports some errors as negative numbers, which would count as true in a plain
    // condition. The data goes in whole: the hashing is part of this verification.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha384(), nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(data), data.size()) == 1;
}

// The card's answer to a challenge: r || s over the hash as it is.
bool verifiesRawEcdsa(EVP_PKEY* key, const std::string& hash, const std::string& raw) {
    // r and s take 48 bytes each, so any other length is refused before the second half is read at
    // offset 48.
    if (!key || raw.size() != 96) return false;
    Signature signature(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytesOf(raw), 48, nullptr);
    BIGNUM* s = BN_bin2bn(bytesOf(raw) + 48, 48, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this path they are still ours to
    // free, and after it they must not be freed, since the signature owns them. BN_free accepts
    // null, which covers the case where just one of the two was made.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    // EVP_PKEY_verify wants an ECDSA signature in DER, not as r || s, so the pair is encoded
    // first. Because der is null, i2d_ECDSA_SIG allocates the buffer itself, and OPENSSL_free
    // below releases it.
    const int derSize = i2d_ECDSA_SIG(signature.get(), &der);
    const KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    // EVP_PKEY_verify takes the hash as its input and does not hash again, which matches what
    // CKM_ECDSA does when signing. The verdict is stored rather than returned at once so that der
    // is freed on success and failure alike.
    const bool verified = derSize > 0 && context && EVP_PKEY_verify_init(context.get()) == 1 &&
                          EVP_PKEY_verify(context.get(), der, derSize, bytesOf(hash), hash.size()) == 1;
    OPENSSL_free(der);
    return verified;
}

// ---- the module

CK_FUNCTION_LIST* loadModule() {
    // A static local runs the lambda once, at the first call, and keeps its result, a null one
    // included. The library stays open from then on, because closing it would leave the function
    // pointers dangling for later tests.
    static CK_FUNCTION_LIST* const functions = [] {
        // RTLD_NOW resolves the module's symbols while loading, so an unresolved function fails
        // here and not in the middle of a test. RTLD_LOCAL keeps the module's own symbols out of
        // later lookups by other libraries.
        void* module = dlopen(QUILLANE_VIRTUAL_CARD_MODULE, RTLD_NOW | RTLD_LOCAL);
        const auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST* list = nullptr;
        return getList && getList(&list) == CKR_OK ? list : nullptr;
    }();
    return functions;
}

// What a search asks for; the label may come before the class in the template.
struct SearchFor {
    // An empty optional leaves the attribute out of the template, which is not the same as an
    // empty label: on the sample card CKO_DATA with no label finds 45 objects, and with the label
    // "" it finds none.
    std::optional<CK_OBJECT_CLASS> objectClass;
    std::optional<std::string> label;
    bool labelFirst = false;
};

// Keeps the three return codes apart so that a test can tell which call failed. A call that was
// not made keeps CKR_OK: after a refused init, find and final read CKR_OK although neither ran.
struct SearchResult {
    CK_RV init = CKR_OK;
    CK_RV find = CKR_OK;
    CK_RV final = CKR_OK;
    std::vector<CK_OBJECT_HANDLE> handles;
};

// The length stands beside the bytes because a refused read reports one too: for a sensitive value
// it is CK_UNAVAILABLE_INFORMATION while bytes stays empty.
struct Attribute {
    CK_RV rv = CKR_OK;
    CK_ULONG length = 0;
    std::string bytes;
};

// A test begins with no card loaded and picks one through open, openFixture or initialize. Tests
// that go through several cards call finish after each, since PKCS#11 refuses a second
// C_Initialize before C_Finalize.
class VirtualCard : public ::testing::Test {
protected:
    void SetUp() override {
        p11_ = loadModule();
        // A failed ASSERT here skips the test body but not TearDown, which is why finish checks
        // for a null function list.
        ASSERT_NE(p11_, nullptr) << QUILLANE_VIRTUAL_CARD_MODULE;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        // Names of parameterised tests contain slashes, which would turn the scratch path into
        // directories that do not exist.
        std::replace(name.begin(), name.end(), '/', '_');
        // The test name and the process id keep files apart when several test processes run at the
        // same time.
        scratch_ = ::testing::TempDir() + "virtual-card-" + name + "-" + std::to_string(::getpid());
        ::setenv("QUILLANE_VIRTUAL_CARD_LOG", (scratch_ + ".log").c_str(), 1);
        ::unsetenv("QUILLANE_VIRTUAL_CARD");
    }

    void TearDown() override {
        finish();
        std::remove((scratch_ + ".log").c_str());
        // Many tests write no description, in which case there is no such file and the failed
        // removal is ignored.
        std::remove((scratch_ + ".card").c_str());
        ::unsetenv("QUILLANE_VIRTUAL_CARD");
        ::unsetenv("QUILLANE_VIRTUAL_CARD_LOG");
    }

    // Closes the session and finalises, so that the next C_Initialize loads a card again.
    void finish() {
        if (!p11_) return;
        if (session_) p11_->C_CloseSession(session_);
        // Zero means no open session. Tests that finish their last card themselves are followed by
        // TearDown, which calls finish again; the zero keeps it from closing the same session
        // twice, and the result of the repeated C_Finalize is not looked at.
        session_ = 0;
        p11_->C_Finalize(nullptr);
    }

    // C_Initialize on the card the text describes (the sample card for none).
    CK_RV initialize(const std::optional<std::string>& description = std::nullopt) {
        // Without a description the variable is left alone. A description given earlier in the
        // same test therefore still holds, as only SetUp and TearDown unset it.
        if (description) {
            // The stream is a temporary that closes at the end of this statement, so the text is
            // written out before C_Initialize reads the file.
            std::ofstream(scratch_ + ".card", std::ios::binary) << *description;
            ::setenv("QUILLANE_VIRTUAL_CARD", (scratch_ + ".card").c_str(), 1);
        }
        return p11_->C_Initialize(nullptr);
    }

    // A session on the first slot of that card.
    void open(const std::optional<std::string>& description = std::nullopt) {
        ASSERT_EQ(initialize(description), CKR_OK);
        // PKCS#11 requires CKF_SERIAL_SESSION for every session. Leaving out CKF_RW_SESSION makes
        // this one read-only, which is enough for searching, reading and signing.
        ASSERT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), CKR_OK);
    }

    void openFixture(const std::string& file) { open(fileBytes(descriptions + file)); }

    // Takes its argument by value because CK_ATTRIBUTE holds pointers to non-const data. The
    // template points into this copy, which lives until C_FindObjectsInit has returned.
    CK_RV searchInit(SearchFor wanted) {
        std::vector<CK_ATTRIBUTE> attributes;
        if (wanted.objectClass) attributes.push_back({CKA_CLASS, &*wanted.objectClass, sizeof(CK_OBJECT_CLASS)});
        if (wanted.label) {
            CK_ATTRIBUTE label{CKA_LABEL, wanted.label->data(), static_cast<CK_ULONG>(wanted.label->size())};
            // Without a class the vector is empty and both positions are the same, so labelFirst
            // matters only when a class is given too.
            attributes.insert(wanted.labelFirst ? attributes.begin() : attributes.end(), label);
        }
        // With neither class nor label the count is 0, which in PKCS#11 asks for all objects.
        return p11_->C_FindObjectsInit(session_, attributes.data(), attributes.size());
    }

    SearchResult search(const SearchFor& wanted) {
        SearchResult result;
        result.init = searchInit(wanted);
        // A refused init leaves no search to end, so the function stops here. When C_FindObjects
        // fails, C_FindObjectsFinal is still called, because the open search would block the next
        // one on this session.
        if (result.init != CKR_OK) return result;
        // Room for far more than the sample card's 50 objects, so that one call fetches them all
        // and no loop is needed.
        CK_OBJECT_HANDLE handles[1000];
        CK_ULONG count = 0;
        result.find = p11_->C_FindObjects(session_, handles, std::size(handles), &count);
        // The count is the module's own claim, and the minimum keeps the copy inside the array
        // whatever it says.
        if (result.find == CKR_OK) result.handles.assign(handles, handles + std::min<CK_ULONG>(count, std::size(handles)));
        result.final = p11_->C_FindObjectsFinal(session_);
        return result;
    }

    // Reads in the two steps of PKCS#11: a null pValue asks for the length alone, then a second
    // call fills a buffer of that size. If the first call is refused, its code and length are
    // returned and no second call is made.
    Attribute attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        Attribute result;
        result.rv = p11_->C_GetAttributeValue(session_, object, &query, 1);
        result.length = query.ulValueLen;
        if (result.rv != CKR_OK) return result;
        result.bytes.resize(query.ulValueLen);
        query.pValue = result.bytes.data();
        result.rv = p11_->C_GetAttributeValue(session_, object, &query, 1);
        result.length = query.ulValueLen;
        return result;
    }

    // A missing object is recorded as a failure and gives 0, which PKCS#11 reserves as an invalid
    // handle, so that what follows cannot pick up some other object by chance.
    CK_OBJECT_HANDLE onlyObject(CK_OBJECT_CLASS objectClass, const std::string& label) {
        const SearchResult found = search({objectClass, label});
        EXPECT_EQ(found.handles.size(), 1u) << label;
        return found.handles.empty() ? 0 : found.handles.front();
    }

    // Searches for the one data object with this label and reads its CKA_VALUE in the same
    // session. Failures are recorded without ending the test, and the label in the message says
    // which of the many reads it was.
    std::string dataObject(const std::string& label) {
        const Attribute value = attribute(onlyObject(CKO_DATA, label), CKA_VALUE);
        EXPECT_EQ(value.rv, CKR_OK) << label;
        return value.bytes;
    }

    std::vector<std::string> logLines(const std::string& function) const {
        std::ifstream log(scratch_ + ".log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            // The space keeps C_Sign from matching the lines of C_SignInit as well. The log is
            // read afresh at each call, in the order written, so back() gives the latest call.
            if (line.starts_with(function + ' ')) lines.push_back(line);
        }
        return lines;
    }

    // Owned by the module and not freed here.
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    // A path without its ending: ".log" and ".card" are added where it is used.
    std::string scratch_;
};

// ---- searches

using VirtualCardSearch = VirtualCard;

struct ObjectSeen {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS objectClass;
    std::string label;
};

// Works out each expected result by filtering the objects here, outside the module, and compares
// handles in order, so a narrower search must keep the order of the empty template. The count
// written in each row is a second check: were labels misread on both sides, the two lists could
// agree and still be wrong.
TEST_F(VirtualCardSearch, FindsExactlyTheObjectsWhoseClassAndLabelEqualTheTemplates) {
    open();
    // What each object says it is, read one by one: the reference for every search below.
    std::vector<ObjectSeen> objects;
    // The loop binds to a member of the temporary result, which keeps the whole result alive until
    // the loop ends.
    for (const CK_OBJECT_HANDLE handle : search({}).handles) {
        const Attribute objectClass = attribute(handle, CKA_CLASS);
        ASSERT_EQ(objectClass.bytes.size(), sizeof(CK_OBJECT_CLASS));
        CK_OBJECT_CLASS value;
        // The string's bytes need not be aligned for a CK_OBJECT_CLASS, so they are copied and not
        // cast. The size asserted above keeps the copy within them.
        std::memcpy(&value, objectClass.bytes.data(), sizeof value);
        objects.push_back({handle, value, attribute(handle, CKA_LABEL).bytes});
    }
    ASSERT_EQ(objects.size(), 50u);

    struct Case {
        const char* name;
        SearchFor wanted;
        std::size_t count;
    };
    // The near misses pin that labels are compared byte by byte over their full length: "surnam"
    // has 6 of the 7 bytes, and the label with a zero byte has 8. That one needs the explicit
    // length, because a string made from the bare literal would end at the zero.
    const Case cases[] = {
        {"class and label", {CKO_DATA, "surname"}, 1},
        {"label before class", {CKO_DATA, "surname", true}, 1},
        {"a signed file", {CKO_DATA, "SIGN_ADDRESS_FILE"}, 1},
        {"a certificate", {CKO_CERTIFICATE, "Signature"}, 1},
        {"the card key", {CKO_PRIVATE_KEY, "Card"}, 1},
        {"label alone", {std::nullopt, "Card"}, 1},
        {"label of another class", {CKO_CERTIFICATE, "surname"}, 0},
        {"a prefix of a label", {CKO_DATA, "surnam"}, 0},
        {"a label and a zero byte", {CKO_DATA, std::string("surname\0", 8)}, 0},
        {"another case", {CKO_DATA, "Surname"}, 0},
        {"empty label", {CKO_DATA, ""}, 0},
        {"class alone", {CKO_DATA, std::nullopt}, 45},
        {"a class the card lacks", {CKO_SECRET_KEY, std::nullopt}, 0},
        {"empty template", {}, 50},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<CK_OBJECT_HANDLE> expected;
        for (const ObjectSeen& object : objects) {
            // An absent class or label places no condition on an object, so the empty template
            // expects all 50.
            if ((!test.wanted.objectClass || object.objectClass == *test.wanted.objectClass) &&
                (!test.wanted.label || object.label == *test.wanted.label)) {
                expected.push_back(object.handle);
            }
        }
        const SearchResult found = search(test.wanted);
        EXPECT_EQ(found.init, CKR_OK);
        EXPECT_EQ(found.handles, expected);
        EXPECT_EQ(found.handles.size(), test.count);
    }
}

TEST_F(VirtualCardSearch, RefusesTemplatesOtherThanAClassAndALabel) {
    open();
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BYTE shortClass[2] = {};
    char label[] = "surname";
    const CK_ATTRIBUTE classAttribute{CKA_CLASS, &data, sizeof data};
    // The length is 7, without the ending zero that the array also holds, because PKCS#11 strings
    // are counted and not terminated.
    const CK_ATTRIBUTE labelAttribute{CKA_LABEL, label, 7};
    struct Case {
        const char* name;
        std::vector<CK_ATTRIBUTE> attributes;
        CK_RV rv;
    };
    // A repeated class or label is refused even when both copies hold the same value, and a known
    // type with a malformed value gets another code than an unknown type.
    const Case cases[] = {
        {"a value", {classAttribute, {CKA_VALUE, label, 7}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"an identifier", {{CKA_ID, label, 7}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"two classes", {classAttribute, labelAttribute, classAttribute}, CKR_TEMPLATE_INCONSISTENT},
        {"two labels", {labelAttribute, labelAttribute}, CKR_TEMPLATE_INCONSISTENT},
        {"a class of two bytes", {{CKA_CLASS, shortClass, sizeof shortClass}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a label without its bytes", {{CKA_LABEL, nullptr, 7}}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // C_FindObjectsInit takes a pointer to non-const attributes, so each const case is copied
        // first.
        auto attributes = test.attributes;
        EXPECT_EQ(p11_->C_FindObjectsInit(session_, attributes.data(), attributes.size()), test.rv);
        // Nothing was left open: the next search starts.
        CK_OBJECT_HANDLE handle;
        CK_ULONG count;
        EXPECT_EQ(p11_->C_FindObjects(session_, &handle, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// The call log writes the label as a description writes a value, and a description reading it back
// names the same bytes.
TEST_F(VirtualCardSearch, LogsTheLabelAsADescriptionWritesIt) {
    struct Case {
        std::string label;
        std::string written;
    };
    // Valid UTF-8 such as the è stays bare, while a blank, a quote or a backslash brings quotes.
    // C2 85 encodes a control character and ED A0 80 a surrogate, which UTF-8 does not allow, so
    // both are written as \x escapes. "hex:00" is quoted because a bare hex: introduces a label
    // given in hex digits, as one of the faults further down uses it.
    const Case cases[] = {
        {"surname", "surname"},
        {"Li\xC3\xA8ge", "Li\xC3\xA8ge"},
        {"first name", "\"first name\""},
        {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("nul\0", 4), "\"nul\\0\""},
        {"\x01\xff", "\"\\x01\\xff\""},
        {"\xC2\x85next line", "\"\\xc2\\x85next line\""},
        {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
        {"hex:00", "\"hex:00\""},
        {"", "\"\""},
    };
    std::string description;
    // The description has no "sample" line, so the card holds just these objects, one for each
    // case.
    for (const Case& test : cases) description += "data " + test.written + " found\n";
    open(description);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].written);
        const SearchResult found = search({CKO_DATA, cases[i].label});
        // Handles count from 1 in the order of the description's lines, so case i has handle i +
        // 1: "surname" is 1 and the empty label, the eleventh row, is 11.
        EXPECT_EQ(found.handles, std::vector<CK_OBJECT_HANDLE>{i + 1});
        const std::string line = logLines("C_FindObjectsInit").back();
        // Types 0x0 and 0x3 are CKA_CLASS and CKA_LABEL, in template order, and class 0 is
        // CKO_DATA.
        EXPECT_EQ(line, "C_FindObjectsInit session=" + std::to_string(session_) +
                            " count=2 types=0x0,0x3 class=0 label=" + cases[i].written + " rv=0x0");
    }
    // With no label in the template the log leaves out label= altogether, which keeps it apart
    // from an empty label, written as two quotes.
    search({CKO_CERTIFICATE, std::nullopt});
    EXPECT_EQ(logLines("C_FindObjectsInit").back(),
              "C_FindObjectsInit session=" + std::to_string(session_) + " count=1 types=0x0 class=1 rv=0x0");
}

TEST_F(VirtualCardSearch, IgnoringTheLabelAnswersEveryObjectOfTheClass) {
    openFixture("search-ignores-label.txt");
    const auto wholeClass = search({CKO_DATA, std::nullopt}).handles;
    EXPECT_EQ(wholeClass.size(), 45u);
    EXPECT_EQ(search({CKO_DATA, "surname"}).handles, wholeClass);
    // The label names nothing on the card, yet the one private key is found: the label is dropped
    // from the comparison while the class still counts. The next line shows the same from the
    // other side, as a class the card lacks finds nothing.
    EXPECT_EQ(search({CKO_PRIVATE_KEY, "no such key"}).handles.size(), 1u);
    EXPECT_TRUE(search({CKO_SECRET_KEY, "surname"}).handles.empty());
}

// A fault line names a call, then optionally a class, then a label, and it strikes only searches
// whose template has all that it names. A fault for data objects labelled surname therefore leaves
// alone a search by that class without a label, and one for a certificate with that label.
TEST_F(VirtualCardSearch, FaultsNameTheClassAndLabelSearched) {
    struct Case {
        const char* faults;
        SearchFor wanted;
        CK_RV init, find, final;
    };
    // The wider fault stands first on purpose. If the first matching line won, surname would get
    // CKR_GENERAL_ERROR; the expected CKR_DEVICE_ERROR shows that the more exact line wins
    // wherever it stands.
    const std::string bothLevels = "fail C_FindObjects data CKR_GENERAL_ERROR\nfail C_FindObjects data surname CKR_DEVICE_ERROR";
    // The rows also give the label in its three spellings: bare, in hex digits and in quotes. No
    // object needs to carry the label when C_FindObjectsInit is the call that fails, since the
    // fault strikes before anything is looked up.
    const Case cases[] = {
        {"fail C_FindObjects data surname CKR_DEVICE_ERROR", {CKO_DATA, "surname"}, CKR_OK, CKR_DEVICE_ERROR, CKR_OK},
        {"fail C_FindObjects data surname CKR_DEVICE_ERROR", {CKO_DATA, "firstnames"}, CKR_OK, CKR_OK, CKR_OK},
        {"fail C_FindObjects data surname CKR_DEVICE_ERROR", {CKO_CERTIFICATE, "surname"}, CKR_OK, CKR_OK, CKR_OK},
        {"fail C_FindObjects data surname CKR_DEVICE_ERROR", {CKO_DATA, std::nullopt}, CKR_OK, CKR_OK, CKR_OK},
        {bothLevels.c_str(), {CKO_DATA, "surname"}, CKR_OK, CKR_DEVICE_ERROR, CKR_OK},
        {bothLevels.c_str(), {CKO_DATA, "firstnames"}, CKR_OK, CKR_GENERAL_ERROR, CKR_OK},
        {"fail C_FindObjectsInit key CKR_FUNCTION_FAILED", {CKO_PRIVATE_KEY, "Card"}, CKR_FUNCTION_FAILED, CKR_OK, CKR_OK},
        {"fail C_FindObjectsInit key CKR_FUNCTION_FAILED", {CKO_DATA, "Card"}, CKR_OK, CKR_OK, CKR_OK},
        {"fail C_FindObjectsInit data hex:7375726e616d65 CKR_DEVICE_ERROR",
         {CKO_DATA, "surname"},
         CKR_DEVICE_ERROR,
         CKR_OK,
         CKR_OK},
        {"fail C_FindObjectsInit data \"first name\" CKR_DEVICE_ERROR",
         {CKO_DATA, "first name"},
         CKR_DEVICE_ERROR,
         CKR_OK,
         CKR_OK},
        {"fail C_FindObjectsFinal key Card CKR_DEVICE_ERROR", {CKO_PRIVATE_KEY, "Card"}, CKR_OK, CKR_OK, CKR_DEVICE_ERROR},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.faults) + " / " + test.wanted.label.value_or("(no label)"));
        // The "sample" line puts the sample card's objects on the card, and the fault lines come
        // on top of it.
        open("sample\n" + std::string(test.faults) + "\n");
        const SearchResult found = search(test.wanted);
        EXPECT_EQ(found.init, test.init);
        EXPECT_EQ(found.find, test.find);
        EXPECT_EQ(found.final, test.final);
        finish();
    }
}

TEST_F(VirtualCardSearch, DescriptionsNameOnlyQualifiersTheCallTakes) {
    struct Case {
        const char* line;
        CK_RV rv;  // of the C_Initialize that loads it
    };
    // The accepted lines are only loaded: the calls they name are not made here, so nothing hangs,
    // crashes or exits. Among the refused ones, surname alone lacks the class that must precede a
    // label, "surname extra" has a word too many, and C_Sign takes no class.
    const Case cases[] = {
        {"hang C_FindObjects key Card 1ms", CKR_OK},
        {"crash C_FindObjectsInit data surname once=/nonexistent/marker", CKR_OK},
        {"exit C_Sign 3", CKR_OK},
        {"claim-count key 2", CKR_OK},
        {"card-key forged", CKR_OK},
        {"null-entry C_SignInit", CKR_OK},
        {"fail C_GetAttributeValue first surname CKR_DEVICE_ERROR", CKR_GENERAL_ERROR},
        {"fail C_FindObjects surname CKR_DEVICE_ERROR", CKR_GENERAL_ERROR},
        {"fail C_FindObjects data surname extra CKR_DEVICE_ERROR", CKR_GENERAL_ERROR},
        {"fail C_Sign key CKR_DEVICE_ERROR", CKR_GENERAL_ERROR},
        {"card-key stolen", CKR_GENERAL_ERROR},
        {"card-key", CKR_GENERAL_ERROR},
        {"ignore-label-in-search always", CKR_GENERAL_ERROR},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        // Uses initialize and not open, since open asserts CKR_OK and half of these rows expect
        // the description to be refused.
        EXPECT_EQ(initialize("sample\n" + std::string(test.line) + "\n"), test.rv);
        finish();
    }
}

// ---- the Card key

using VirtualCardKey = VirtualCard;

// 48 bytes, the one length C_Sign accepts, which stands for the hash of a site's challenge.
const std::string challenge = sha384("quillane test challenge");

// Follows one signing operation from the search for the key to the log. The length query and the
// short buffer leave the operation running, so a single C_SignInit serves all three calls up to
// the signature, and the fourth is refused.
TEST_F(VirtualCardKey, SignsA48ByteHashThatBasicKeyFileVerifies) {
    open();
    const CK_OBJECT_HANDLE key = onlyObject(CKO_PRIVATE_KEY, "Card");
    const Attribute keyType = attribute(key, CKA_KEY_TYPE);
    ASSERT_EQ(keyType.bytes.size(), sizeof(CK_KEY_TYPE));
    CK_KEY_TYPE type;
    std::memcpy(&type, keyType.bytes.data(), sizeof type);
    EXPECT_EQ(type, CKK_EC);
    // The private value is refused already at the length query, so attribute returns without
    // asking for any bytes.
    const Attribute secret = attribute(key, CKA_VALUE);
    EXPECT_EQ(secret.rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(secret.length, CK_UNAVAILABLE_INFORMATION);

    const std::string basicKeyFile = dataObject("BASIC_KEY_FILE");
    EXPECT_EQ(basicKeyFile, fileBytes(proofKeys + "basic_key_pub.der"));
    const Key basicKey = publicKey(basicKeyFile);
    ASSERT_TRUE(basicKey);

    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(session_, &ecdsa, key), CKR_OK);
    // C_Sign takes a pointer to non-const data, so the shared challenge is copied.
    std::string hash = challenge;
    // More room than a signature needs, so that the 96 read back can come only from the module and
    // not from the size passed in.
    std::string signature(200, '\0');
    CK_ULONG length = 0;
    EXPECT_EQ(p11_->C_Sign(session_, bytesOf(hash), 48, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 96u);
    // The length goes in as the room available and comes out as the room needed, so it has to be
    // set before each call. One byte short is the closest case that must fail.
    length = 95;
    EXPECT_EQ(p11_->C_Sign(session_, bytesOf(hash), 48, bytesOf(signature), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 96u);
    length = signature.size();
    ASSERT_EQ(p11_->C_Sign(session_, bytesOf(hash), 48, bytesOf(signature), &length), CKR_OK);
    ASSERT_EQ(length, 96u);
    // verifiesRawEcdsa refuses anything but 96 bytes, so the unused room is cut off.
    signature.resize(length);
    EXPECT_TRUE(verifiesRawEcdsa(basicKey.get(), challenge, signature));
    // The same signature must fail for another hash, otherwise a check that accepts everything
    // would pass the line above.
    EXPECT_FALSE(verifiesRawEcdsa(basicKey.get(), sha384("another challenge"), signature));
    // The signature ended the operation.
    EXPECT_EQ(p11_->C_Sign(session_, bytesOf(hash), 48, bytesOf(signature), &length), CKR_OPERATION_NOT_INITIALIZED);

    const std::string session = "session=" + std::to_string(session_);
    EXPECT_EQ(logLines("C_SignInit"),
              std::vector<std::string>{"C_SignInit " + session + " mechanism=0x1041 key=" + std::to_string(key) + " rv=0x0"});
    // buffer= is the room passed in, or null for a length query, and length= is what came back,
    // absent from the last line, where no operation was running. That line shows buffer=96 because
    // length still held the result of the call before. 0x150 is CKR_BUFFER_TOO_SMALL and 0x91 is
    // CKR_OPERATION_NOT_INITIALIZED.
    EXPECT_EQ(logLines("C_Sign"), (std::vector<std::string>{
                                      "C_Sign " + session + " data=48 buffer=null length=96 rv=0x0",
                                      "C_Sign " + session + " data=48 buffer=95 length=96 rv=0x150",
                                      "C_Sign " + session + " data=48 buffer=200 length=96 rv=0x0",
                                      "C_Sign " + session + " data=48 buffer=96 rv=0x91",
                                  }));
}

// Each row makes three calls on a freshly loaded card: C_SignInit, C_Sign, and C_SignInit once
// more to probe the state. A length query and a short buffer keep the operation alive, while a
// signature or a wrong data length ends it.
TEST_F(VirtualCardKey, AnswersByTheStandardsRules) {
    // The values index the handles array in the loop, so the two orders must match: card is 0 and
    // beyondTheCard is 3.
    enum class KeyHandle { card, dataObject, zero, beyondTheCard };
    struct Case {
        const char* name;
        const char* faults;
        CK_MECHANISM_TYPE mechanism;
        KeyHandle key;
        CK_RV signInit;
        CK_ULONG dataLength;
        std::optional<CK_ULONG> buffer;  // none: the length query
        CK_RV sign;
        CK_RV signInitAfter;  // CKR_OPERATION_ACTIVE while the operation stays
    };
    // Where C_SignInit is refused no operation starts, so C_Sign answers
    // CKR_OPERATION_NOT_INITIALIZED and the probe succeeds, except under the injected fault, which
    // strikes the probe again. The 49-byte row passes no buffer, which pins that the data length
    // is checked even for a length query.
    const Case cases[] = {
        {"signature", "", CKM_ECDSA, KeyHandle::card, CKR_OK, 48, 96, CKR_OK, CKR_OK},
        {"length query", "", CKM_ECDSA, KeyHandle::card, CKR_OK, 48, std::nullopt, CKR_OK, CKR_OPERATION_ACTIVE},
        {"short buffer", "", CKM_ECDSA, KeyHandle::card, CKR_OK, 48, 95, CKR_BUFFER_TOO_SMALL, CKR_OPERATION_ACTIVE},
        {"a 32-byte hash", "", CKM_ECDSA, KeyHandle::card, CKR_OK, 32, 96, CKR_DATA_LEN_RANGE, CKR_OK},
        {"a 49-byte hash", "", CKM_ECDSA, KeyHandle::card, CKR_OK, 49, std::nullopt, CKR_DATA_LEN_RANGE, CKR_OK},
        {"a hashing mechanism", "", CKM_ECDSA_SHA384, KeyHandle::card, CKR_MECHANISM_INVALID, 48, 96,
         CKR_OPERATION_NOT_INITIALIZED, CKR_OK},
        {"a data object", "", CKM_ECDSA, KeyHandle::dataObject, CKR_KEY_HANDLE_INVALID, 48, 96, CKR_OPERATION_NOT_INITIALIZED,
         CKR_OK},
        {"handle 0", "", CKM_ECDSA, KeyHandle::zero, CKR_KEY_HANDLE_INVALID, 48, 96, CKR_OPERATION_NOT_INITIALIZED, CKR_OK},
        {"a handle beyond the card", "", CKM_ECDSA, KeyHandle::beyondTheCard, CKR_KEY_HANDLE_INVALID, 48, 96,
         CKR_OPERATION_NOT_INITIALIZED, CKR_OK},
        {"failing sign init", "fail C_SignInit CKR_DEVICE_ERROR", CKM_ECDSA, KeyHandle::card, CKR_DEVICE_ERROR, 48, 96,
         CKR_OPERATION_NOT_INITIALIZED, CKR_DEVICE_ERROR},
        // An injected answer does nothing else: the operation stays.
        {"failing sign", "fail C_Sign CKR_DEVICE_ERROR", CKM_ECDSA, KeyHandle::card, CKR_OK, 48, 96, CKR_DEVICE_ERROR,
         CKR_OPERATION_ACTIVE},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        open("sample\n" + std::string(test.faults) + "\n");
        const CK_OBJECT_HANDLE cardKey = onlyObject(CKO_PRIVATE_KEY, "Card");
        // 51 lies one past the sample card's 50 objects and has to grow if the card gains any.
        const CK_OBJECT_HANDLE handles[] = {cardKey, onlyObject(CKO_DATA, "surname"), 0, 51};
        CK_MECHANISM mechanism{test.mechanism, nullptr, 0};
        EXPECT_EQ(p11_->C_SignInit(session_, &mechanism, handles[static_cast<int>(test.key)]), test.signInit);
        // The content does not matter, since this test looks at return codes and not at the
        // signature.
        std::string data(test.dataLength, 'h');
        std::string signature(96, '\0');
        CK_ULONG length = test.buffer.value_or(0);
        EXPECT_EQ(p11_->C_Sign(session_, bytesOf(data), data.size(), test.buffer ? bytesOf(signature) : nullptr, &length),
                  test.sign);
        // Whether the operation is still on: a new one is refused while it is.
        CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
        // The probe uses the card key and CKM_ECDSA whatever the row used, so a wrong key or
        // mechanism in the row cannot be what refuses it.
        EXPECT_EQ(p11_->C_SignInit(session_, &ecdsa, cardKey), test.signInitAfter);
        finish();
    }
}

// The forged card gives the same return code and length as a good one, so nothing but verification
// against BASIC_KEY_FILE tells them apart.
TEST_F(VirtualCardKey, AForgedKeySignsWhatBasicKeyFileDoesNotVerify) {
    openFixture("card-key-forged.txt");
    const CK_OBJECT_HANDLE key = onlyObject(CKO_PRIVATE_KEY, "Card");
    const Key basicKey = publicKey(dataObject("BASIC_KEY_FILE"));
    ASSERT_TRUE(basicKey);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(session_, &ecdsa, key), CKR_OK);
    std::string hash = challenge;
    std::string signature(96, '\0');
    CK_ULONG length = signature.size();
    ASSERT_EQ(p11_->C_Sign(session_, bytesOf(hash), 48, bytesOf(signature), &length), CKR_OK);
    EXPECT_EQ(length, 96u);
    // Shows that bytes were written, so the failed verification below is not owed to an untouched
    // buffer.
    EXPECT_NE(signature, std::string(96, '\0'));
    EXPECT_FALSE(verifiesRawEcdsa(basicKey.get(), challenge, signature));
}

// 49 objects remain of the sample's 50, so just the key is gone. The public key file is still
// there, which means that its presence does not show that a card can sign.
TEST_F(VirtualCardKey, AnApplet17CardHasNoKeyButEveryFile) {
    openFixture("card-key-none.txt");
    EXPECT_TRUE(search({CKO_PRIVATE_KEY, "Card"}).handles.empty());
    EXPECT_TRUE(search({CKO_PRIVATE_KEY, std::nullopt}).handles.empty());
    EXPECT_EQ(search({}).handles.size(), 49u);
    EXPECT_EQ(dataObject("BASIC_KEY_FILE"), fileBytes(proofKeys + "basic_key_pub.der"));
}

// Makes no C_Initialize: the test expects C_GetFunctionList itself to follow the description, and
// to do so at each call, as the file changes between the two rounds.
TEST_F(VirtualCardKey, TheFunctionListCanLeaveOutTheSignCalls) {
    ::setenv("QUILLANE_VIRTUAL_CARD", (scratch_ + ".card").c_str(), 1);
    for (const char* call : {"C_SignInit", "C_Sign"}) {
        SCOPED_TRACE(call);
        std::ofstream(scratch_ + ".card", std::ios::binary) << "sample\nnull-entry " << call << "\n";
        CK_FUNCTION_LIST* list = nullptr;
        ASSERT_EQ(p11_->C_GetFunctionList(&list), CKR_OK);
        // Each comparison works both ways: the named entry must be null and the other one must not
        // be.
        EXPECT_EQ(list->C_SignInit == nullptr, std::string(call) == "C_SignInit");
        EXPECT_EQ(list->C_Sign == nullptr, std::string(call) == "C_Sign");
    }
}

// ---- the sample card's signed files

// The card's TLVs: a tag byte, then length bytes of 0xFF adding up and a last one below 0xFF; a zero
// tag starts the padding.
std::vector<std::pair<int, std::string>> tlvs(const std::string& file) {
    std::vector<std::pair<int, std::string>> items;
    std::size_t pos = 0;
    while (pos < file.size() && file[pos] != 0) {
        // Read as unsigned, since a byte above 0x7F would give a negative tag where char is
        // signed.
        const int tag = static_cast<unsigned char>(file[pos++]);
        std::size_t length = 0;
        // A length of 300 is stored as FF 2D, 255 + 45. A length of exactly 255 is FF 00, because
        // the last byte must be below 0xFF even when it adds nothing.
        for (; pos < file.size() && static_cast<unsigned char>(file[pos]) == 0xFF; ++pos) length += 0xFF;
        // A file that ends inside a length yields the items read so far.
        if (pos >= file.size()) break;
        length += static_cast<unsigned char>(file[pos++]);
        // substr stops at the end of the file if the length claims more, and pos then lies past
        // the end, which also ends the loop.
        items.emplace_back(tag, file.substr(pos, length));
        pos += length;
    }
    return items;
}

using VirtualCardFiles = VirtualCard;

TEST_F(VirtualCardFiles, IdentityAndAddressFilesHoldTheSampleObjectsValues) {
    open();
    // The tags stand in the order of the file, with a gap between 0x15 and 0x1A. Since counts are
    // compared too, an extra tag in that gap would fail the test.
    const std::pair<int, const char*> identityTags[] = {
        {0x01, "card_number"},
        {0x02, "chip_number"},
        {0x03, "validity_begin_date"},
        {0x04, "validity_end_date"},
        {0x05, "issuing_municipality"},
        {0x06, "national_number"},
        {0x07, "surname"},
        {0x08, "firstnames"},
        {0x09, "first_letter_of_third_given_name"},
        {0x0A, "nationality"},
        {0x0B, "location_of_birth"},
        {0x0C, "date_of_birth"},
        {0x0D, "gender"},
        {0x0E, "nobility"},
        {0x0F, "document_type"},
        {0x10, "special_status"},
        {0x11, "photo_hash"},
        {0x12, "duplicata"},
        {0x13, "special_organization"},
        {0x14, "member_of_family"},
        {0x15, "date_and_country_of_protection"},
        {0x1A, "basic_key_hash"},
    };
    const std::pair<int, const char*> addressTags[] = {
        {0x01, "address_street_and_number"}, {0x02, "address_zip"}, {0x03, "address_municipality"}};
    const std::string identityFile = dataObject("DATA_FILE");
    const std::string addressFile = dataObject("ADDRESS_FILE");
    // The arrays are copied into vectors because their lengths differ and so do their types, while
    // both elements of this list must have the same type.
    for (const auto& [file, tags] : {std::pair{identityFile, std::vector(std::begin(identityTags), std::end(identityTags))},
                                     std::pair{addressFile, std::vector(std::begin(addressTags), std::end(addressTags))}}) {
        const auto items = tlvs(file);
        // An ASSERT, because the loop below indexes items by the positions of tags.
        ASSERT_EQ(items.size(), tags.size());
        for (std::size_t i = 0; i < tags.size(); ++i) {
            SCOPED_TRACE(tags[i].second);
            EXPECT_EQ(items[i].first, tags[i].first);
            EXPECT_EQ(items[i].second, dataObject(tags[i].second));
        }
    }
    // The address file is fixed-size, zero-padded after its TLVs.
    ASSERT_EQ(addressFile.size(), 117u);
    // The TLVs end after the last byte that is not zero, which holds as long as the last value,
    // the municipality, does not itself end in a zero byte.
    const std::size_t used = addressFile.find_last_not_of('\0') + 1;
    EXPECT_LT(used, 117u);
    EXPECT_EQ(addressFile.substr(used), std::string(117 - used, '\0'));

    // The identity binds the photo and the basic public key by their SHA-384.
    const std::string photoHash = dataObject("photo_hash");
    EXPECT_EQ(photoHash.size(), 48u);
    EXPECT_EQ(photoHash, sha384(dataObject("PHOTO_FILE")));
    // The picture file must give the same hash as PHOTO_FILE, so a new sample photo also needs a
    // new photo_hash, and with it a new signature over the identity file.
    EXPECT_EQ(sha384(fileBytes(QUILLANE_TEST_FIXTURES "/../../virtual-card/sample-photo.jpg")), photoHash);
    EXPECT_EQ(dataObject("basic_key_hash"), sha384(dataObject("BASIC_KEY_FILE")));
}

TEST_F(VirtualCardFiles, NationalRegisterSignaturesVerifyAgainstCertRnFile) {
    open();
    const std::string identityFile = dataObject("DATA_FILE");
    const std::string identitySignature = dataObject("SIGN_DATA_FILE");
    const std::string addressFile = dataObject("ADDRESS_FILE");
    const std::string addressSignature = dataObject("SIGN_ADDRESS_FILE");
    const std::string registerCertificate = dataObject("CERT_RN_FILE");
    const Key registerKey = certificateKey(registerCertificate);
    ASSERT_TRUE(registerKey);

    // The register signs the identity file as it is, but for the address it signs the TLVs without
    // padding, followed by the identity's signature. That ties an address to one identity: next to
    // another identity's signature it would not verify.
    const std::string signedAddress = addressFile.substr(0, addressFile.find_last_not_of('\0') + 1) + identitySignature;
    EXPECT_TRUE(verifiesSha384(registerKey.get(), identityFile, identitySignature));
    EXPECT_TRUE(verifiesSha384(registerKey.get(), signedAddress, addressSignature));
    // What a server must refuse: a changed identity, the address with its padding.
    std::string changed = identityFile;
    // Changes one letter and no length or tag, so the file still parses and only the signature can
    // tell. The name must occur in the sample identity, so a new sample has to be followed here.
    changed[changed.find("Dubois")] = 'd';
    EXPECT_FALSE(verifiesSha384(registerKey.get(), changed, identitySignature));
    EXPECT_FALSE(verifiesSha384(registerKey.get(), addressFile + identitySignature, addressSignature));

    // The national register's certificate is the throwaway root's.
    const Key root = certificateKey(fileBytes(proofKeys + "root.der"));
    // Parsed again because certificateKey returned only the key and freed its certificate.
    const Certificate parsed = certificate(registerCertificate);
    ASSERT_TRUE(root && parsed);
    // X509_verify checks the signature on the certificate with the root's key and nothing else:
    // neither dates nor names play a part.
    EXPECT_EQ(X509_verify(parsed.get(), root.get()), 1);
}

}  // namespace
}  // namespace quillane
