#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card/module_file.h"

using namespace quillane::card;

namespace quillane {
namespace {

namespace fs = std::filesystem;

class MissingFileError : public ::testing::Test {
protected:
    // A file, and a symbolic link that points at itself.
    void SetUp() override {
        char pattern[] = "/tmp/quillane-file-status-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ / "module.so") << "x";
        fs::create_symlink("loop", dir_ / "loop");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string at(const std::string& relative) const { return (dir_ / relative).string(); }

    fs::path dir_;
};

TEST_F(MissingFileError, CountsOnlyAbsentPathsAsMissing) {
    struct Case {
        std::string path;
        bool missing;
    };
    const std::vector<Case> cases{
        {at("module.so"), false},
        {dir_.string(), false},             // a directory exists too
        {at("absent.so"), true},            // ENOENT
        {at("absent/module.so"), true},     // missing directory on the way
        {at("module.so/module.so"), true},  // a file used as a directory: ENOTDIR
        {"", true},                         // the empty path
        // Failures other than absence: the file may well be there.
        {at("loop"), false},                  // ELOOP
        {at(std::string(5000, 'a')), false},  // ENAMETOOLONG
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<std::string> error = missingFileError(c.path);
        EXPECT_EQ(error.has_value(), c.missing);
        if (error) {
            EXPECT_NE(error->find(c.path), std::string::npos) << *error;
        }
    }
}

}  // namespace
}  // namespace quillane
