// The card session against a PKCS#11 module that nobody here wrote: SoftHSM2, holding a token made
// by tests/fixtures/softhsm/make-token.sh.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "record_expectations.h"
#include "service/card_read.h"

using namespace quillane::card;
using namespace quillane::document;
using namespace quillane::service;

namespace quillane {
namespace {

namespace fs = std::filesystem;

const std::string softhsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// Sets or removes an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

std::string lowerHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One token for the whole suite; SOFTHSM2_CONF points at it for every test.
class SoftHsmCard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/quillane-softhsm-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string command =
            "sh '" QUILLANE_TEST_FIXTURES "/softhsm/make-token.sh' '" + dir_.string() + "' '" + softhsmModule + "'";
        tokenReady_ = std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    void SetUp() override {
        ASSERT_TRUE(fs::exists(softhsmModule)) << "SoftHSM2 is not installed (Debian package softhsm2)";
        ASSERT_TRUE(tokenReady_) << "make-token.sh failed";
    }

    static fs::path conf() { return dir_ / "softhsm2.conf"; }

    // A copy of the module is a module of its own to the loader: not yet initialised, whatever earlier
    // reads in this process did with the original.
    static std::string freshModule(const std::string& name) {
        const fs::path copy = dir_ / (name + ".so");
        fs::copy_file(softhsmModule, copy, fs::copy_options::overwrite_existing);
        return copy.string();
    }

    // The read that the token of make-token.sh gives: public objects under catalogue labels only. The
    // certificate labelled basic_key_hash comes after the data object of that label and wins; the
    // private "nobility" needs a login that a read never makes.
    static CardFields expectedFields() {
        return {
            {"PHOTO_FILE", "/9j/4AAQSkZJRgD/2Q=="}, {"basic_key_hash", lowerHex(fileBytes(dir_ / "objects" / "cert.der"))},
            {"chip_number", "0001abcdefff"},        {"firstnames", "Zo\xc3\xab Ana\xc3\xafs"},
            {"national_number", "85073003328"},     {"surname", "Lema\xc3\xaetre"},
        };
    }

    ScopedEnv softhsmConf_{"SOFTHSM2_CONF", conf().string()};

private:
    static inline fs::path dir_;
    static inline bool tokenReady_ = false;
};

void expectCardRead(const EIDData& record, const CardFields& fields) {
    EXPECT_EQ(record.EidreaderVersion, "1.0.9");
    EXPECT_TRUE(record.Success) << record.Message;
    EXPECT_EQ(record.Message, "OK");
    EXPECT_EQ(record.EidreaderCountry, "BE");
    EXPECT_EQ(record.ExtraFields, fields);
}

TEST_F(SoftHsmCard, ReadsPublicCatalogueFieldsWithoutLogin) {
    ScopedEnv module("PYKCS11LIB", softhsmModule);
    expectCardRead(eid2dict(), expectedFields());
}

TEST_F(SoftHsmCard, LaterReadsFindTheModuleInitialisedAndReadAlike) {
    ScopedEnv module("PYKCS11LIB", softhsmModule);
    const EIDData first = eid2dict();
    const EIDData second = eid2dict();
    expectCardRead(first, expectedFields());
    expectCardRead(second, expectedFields());

    // Nothing finalised the module: it is still initialised for the rest of the process.
    void* library = dlopen(softhsmModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR functions = nullptr;
    ASSERT_EQ(getFunctionList(&functions), CKR_OK);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    EXPECT_EQ(functions->C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(SoftHsmCard, FailedInitialisationIsReportedAndALaterReadInitialises) {
    ScopedEnv module("PYKCS11LIB", freshModule("uninitialised"));
    {
        ScopedEnv missingConf("SOFTHSM2_CONF", (conf().parent_path() / "missing.conf").string());
        expectFailure(eid2dict(), "Middleware not properly installed or initialized: pkcs11: 0x5: CKR_GENERAL_ERROR");
    }
    expectCardRead(eid2dict(), expectedFields());
}

TEST_F(SoftHsmCard, SlotWhoseTokenRefusesSessionsIsNoCard) {
    // Without initialised tokens SoftHSM2 still lists one slot with a token, which refuses a session.
    const fs::path empty = conf().parent_path() / "empty";
    fs::create_directories(empty / "tokens");
    std::ofstream(empty / "softhsm2.conf") << "directories.tokendir = " << (empty / "tokens").string() << "\n";
    ScopedEnv emptyConf("SOFTHSM2_CONF", (empty / "softhsm2.conf").string());
    ScopedEnv module("PYKCS11LIB", freshModule("without-token"));
    expectFailure(eid2dict(), "Could not find any reader with a card inserted");
}

TEST(CardSessionLoad, FailureNamesTheModulePath) {
    struct Case {
        const char* what;
        std::optional<std::string> pykcs11lib;
        std::string message;
    };
    const std::vector<Case> cases{
        {"unset: the platform's default name", std::nullopt, "Failed to load middleware library: libbeidpkcs11.so.0"},
        {"set but empty: used as it is", "", "Failed to load middleware library: "},
        {"no such file", "/nonexistent/libbeidpkcs11.so", "Failed to load middleware library: /nonexistent/libbeidpkcs11.so"},
        {"not a library", QUILLANE_TEST_FIXTURES "/softhsm/make-token.sh",
         "Failed to load middleware library: " QUILLANE_TEST_FIXTURES "/softhsm/make-token.sh"},
        {"no C_GetFunctionList export", "libc.so.6", "Failed to load middleware library: libc.so.6"},
        {"C_GetFunctionList leaves no list", QUILLANE_NULL_FUNCTION_LIST_MODULE,
         "Failed to load middleware library: " QUILLANE_NULL_FUNCTION_LIST_MODULE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv module("PYKCS11LIB", c.pykcs11lib);
        EXPECT_EQ(modulePath(), c.pykcs11lib.value_or("libbeidpkcs11.so.0"));
        expectFailure(eid2dict(), c.message);
    }
}

}  // namespace
}  // namespace quillane
