// The diagnostics report's three forms: JSON for the route, text for the command line, and the
// channel lines by which the reader child hands the module's part to the service.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service/report.h"

namespace quillane::service {
namespace {

// Members of every kind, texts with the bytes each form must escape, an empty list and object.
Report sample() {
    Report slot = Report::object()
                      .add("slot", Report::number(-3))
                      .add("description", Report::text("Reader\t\"one\"\n\\ <b>"))
                      .add("flags", Report::list().append(Report::text("CKF_HW_SLOT")).append(Report::text("0x1000")))
                      .add("token", Report::null());
    return Report::object()
        .add("module", Report::object().add("loads", Report::boolean(true)).add("library", Report::object()))
        .add("readers", Report::list().append(std::move(slot)).append(Report::object().add("slot", Report::number(7))))
        .add("endings", Report::list())
        .add("answered", Report::boolean(false));
}

TEST(Report, JsonEscapesTextsAndKeepsOrder) {
    EXPECT_EQ(toJson(sample()),
              "{\"module\":{\"loads\":true,\"library\":{}},\"readers\":[{\"slot\":-3,\"description\":"
              "\"Reader\\t\\\"one\\\"\\n\\\\ \\u003cb\\u003e\",\"flags\":[\"CKF_HW_SLOT\",\"0x1000\"],\"token\":null},"
              "{\"slot\":7}],\"endings\":[],\"answered\":false}\n");
}

TEST(Report, TextIndentsNumbersItemsAndShowsControlsEscaped) {
    EXPECT_EQ(toText(sample()),
              "module:\n"
              "  loads: true\n"
              "  library: (none)\n"
              "readers:\n"
              "  1:\n"
              "    slot: -3\n"
              "    description: Reader\\x09\"one\"\\x0a\\ <b>\n"
              "    flags: CKF_HW_SLOT, 0x1000\n"
              "    token: -\n"
              "  2:\n"
              "    slot: 7\n"
              "endings: (none)\n"
              "answered: false\n");
}

TEST(Report, ChannelFormRoundTrips) {
    const auto decoded = decodeReport(encodeReport(sample()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(toJson(*decoded), toJson(sample()));
    EXPECT_EQ(toJson(*decodeReport("")), "{}\n");
}

TEST(Report, MalformedChannelFormIsRefused) {
    const std::string_view cases[] = {
        "0 s key\tvalue",       // no line feed at the end
        "1 s key\tvalue\n",     // a member deeper than any open container
        "0 o a\t\n2 s b\tc\n",  // a depth skipped
        "0 x key\tvalue\n",     // an unknown kind
        "0 s key value\n",      // no tab
        "0 n key\t12a\n",       // not a number
        "0 n key\t\n",          // an empty number
        "0 b key\tyes\n",       // not a boolean
        "0 s key\tbad\\q\n",    // an unknown escape
        "0 s key\tends\\\n",    // an escape cut short
        "x s key\tvalue\n",     // no depth
        "0s key\tvalue\n",      // the kind not set apart
    };
    for (const std::string_view encoded : cases) EXPECT_FALSE(decodeReport(encoded)) << encoded;
}

TEST(Report, NestingBeyondAnyReportIsRefused) {
    std::string encoded;
    for (int depth = 0; depth < 40; ++depth) encoded += std::to_string(depth) + " o k\t\n";
    EXPECT_FALSE(decodeReport(encoded));
}

}  // namespace
}  // namespace quillane::service
