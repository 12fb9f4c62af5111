// The diagnostics report over the route and on the command line: its members for each state of the
// module and the readers, the counts of the reads, and never a value of the holder's card.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "reader_child.h"

namespace quillane::test {
namespace {

std::string report() {
    const auto response = exchange(get("/diagnostics"));
    if (!response) return "(no answer)";
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    return response->body;
}

// The card fields of the sample holder's document, as the service's JSON writer spells them, which
// is how they would show in a report. Values under four characters ("F", "01", "0", a version
// byte) occur in any text by chance and identify nobody; the document's own members are no card's.
std::vector<std::pair<std::string, std::string>> holderValues() {
    const std::string document = readFile(fixture("sample-card-document.json"));
    std::vector<std::pair<std::string, std::string>> values;
    std::size_t at = 0;
    // A flat object of string members (and one boolean): "key":"value" pairs, escapes kept.
    while ((at = document.find('"', at)) != std::string::npos) {
        const std::size_t keyEnd = document.find('"', at + 1);
        const std::string key = document.substr(at + 1, keyEnd - at - 1);
        if (document.compare(keyEnd + 1, 2, ":\"") != 0) {
            at = keyEnd + 1;
            continue;
        }
        std::size_t valueEnd = keyEnd + 3;
        while (document[valueEnd] != '"') valueEnd += document[valueEnd] == '\\' ? 2 : 1;
        std::string value = document.substr(keyEnd + 3, valueEnd - keyEnd - 3);
        const bool own = key.starts_with("eidreader_") || key == "message";
        if (!own && value.size() >= 4 && !value.starts_with("\\u")) values.emplace_back(key, std::move(value));
        at = valueEnd + 1;
    }
    return values;
}

void expectNoHolderValue(const std::string& text) {
    static const auto values = holderValues();
    ASSERT_EQ(values.size(), 19u);  // every value of four characters or more, the photo among them
    for (const auto& [key, value] : values) EXPECT_EQ(text.find(value), std::string::npos) << key << " in " << text;
}

void expectMembers(const std::string& text, const std::vector<std::string>& members) {
    for (const std::string& member : members) EXPECT_NE(text.find(member), std::string::npos) << member << " not in " << text;
}

struct ReportCase {
    std::string name;
    std::string description;  // of the virtual card; empty: the module path below instead
    std::string modulePath;   // "" with a description: the virtual card
    std::vector<std::string> members;
};

std::vector<ReportCase> reportCases(const CardFolder& card) {
    const std::string childEnded = "\"failure\":\"Card reading process ended unexpectedly: pkcs11: 0x30: CKR_DEVICE_ERROR\"";
    return {
        {"a card in",
         "sample\n",
         "",
         {"\"pathFrom\":\"PYKCS11LIB\",\"fileExists\":true,\"answered\":true,\"failure\":null,\"loads\":true,"
          "\"initializeResult\":\"CKR_OK\",\"getInfoResult\":\"CKR_OK\"",
          "\"library\":{\"cryptokiVersion\":\"2.40\",\"manufacturer\":\"Quillane\",\"description\":\"Quillane virtual eID "
          "card\",\"libraryVersion\":\"1.0\"}",
          "\"readers\":[{\"slot\":0,\"slotInfoResult\":\"CKR_OK\",\"description\":\"Quillane virtual reader 0\","
          "\"manufacturer\":\"Quillane\",\"flags\":[\"CKF_TOKEN_PRESENT\",\"CKF_REMOVABLE_DEVICE\",\"CKF_HW_SLOT\"],"
          "\"tokenPresent\":true,\"tokenInfoResult\":\"CKR_OK\",\"token\":{\"model\":\"virtual eID\",\"manufacturer\":"
          "\"Quillane\",\"flags\":[\"CKF_WRITE_PROTECTED\",\"CKF_USER_PIN_INITIALIZED\",\"CKF_TOKEN_INITIALIZED\"]}}]"}},
        {"no card",
         "sample\nslot no-token\nslot\n",
         "",
         {"{\"slot\":0,\"slotInfoResult\":\"CKR_OK\",\"description\":\"Quillane virtual reader 0\",\"manufacturer\":"
          "\"Quillane\",\"flags\":[\"CKF_REMOVABLE_DEVICE\",\"CKF_HW_SLOT\"],\"tokenPresent\":false,\"tokenInfoResult\":"
          "null,\"token\":null}",
          "{\"slot\":1,"}},
        {"no reader", "sample\nno-slots\n", "", {"\"loads\":true", "\"slotListResult\":null}", "\"readers\":[]"}},
        {"a module that does not exist",
         "",
         card.file("no-such-module.so"),
         {"\"fileExists\":false,\"answered\":true,\"failure\":null,\"loads\":false,\"initializeResult\":null", "\"readers\":[]"}},
        {"a module that does not load",
         "",
         card.description(),  // a text file
         {"\"fileExists\":true,\"answered\":true,\"failure\":null,\"loads\":false", "\"library\":null"}},
        {"C_Initialize failing",
         "sample\nfail C_Initialize CKR_GENERAL_ERROR\n",
         "",
         {"\"loads\":true,\"initializeResult\":\"CKR_GENERAL_ERROR\",\"getInfoResult\":null,\"library\":null", "\"readers\":[]"}},
        {"C_GetTokenInfo failing",
         "sample\nfail C_GetTokenInfo CKR_DEVICE_ERROR\n",
         "",
         {"\"tokenPresent\":true,\"tokenInfoResult\":\"CKR_DEVICE_ERROR\",\"token\":null"}},
        {"a crashing module",
         "sample\ncrash C_GetInfo\n",
         "",
         {"\"answered\":false," + childEnded + ",\"loads\":null", "\"readers\":null"}},
        {"a hanging module",
         "sample\nhang C_GetInfo 60000ms\n",
         "",
         {"\"answered\":false,\"failure\":\"Card read took too long: pkcs11: 0x50: CKR_FUNCTION_CANCELED\"", "\"readers\":null"}},
    };
}

TEST(Diagnostics, ReportsTheModuleAndItsReadersAndNoHolderValue) {
    CardFolder card;
    for (const ReportCase& c : reportCases(card)) {
        SCOPED_TRACE(c.name);
        card.describe(c.description.empty() ? "sample\n" : c.description);
        ServiceOptions options = onCard(card, "5000,60000");  // the hanging module is given up after 5 s
        if (!c.modulePath.empty()) options.environment["PYKCS11LIB"] = c.modulePath;
        Service service(options);
        const std::string text = report();
        expectMembers(text, c.members);
        expectMembers(text, {"\"service\":{\"reportedBy\":\"the service\",\"running\":true,\"version\":\"1.0.9\"",
                             "\"port\":4001", "\"originPolicy\":{\"allows\":\"every origin\""});
        expectNoHolderValue(text);
        // The report's own calls into the module: never for a serial number or label other than
        // through C_GetTokenInfo, whose answer the report leaves out (the virtual token carries the
        // holder's surname and card number there).
        expectNoHolderValue(report());
    }
}

// A child that crashed is counted, and how it ended is told, in the next report.
TEST(Diagnostics, ReaderProcessEndingsAreReported) {
    CardFolder card;
    card.describe("sample\ncrash C_GetInfo once=" + card.file("marker") + "\n");
    Service service(onCard(card));
    expectMembers(report(), {"\"answered\":false"});
    std::string text;
    for (int attempt = 0; attempt < 200; ++attempt) {  // the ended child is reaped on the service's loop
        text = report();                               // the marker is spent: this one is answered
        if (text.find("\"endings\":[{\"how\":") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    expectMembers(text, {"\"answered\":true", "\"readerProcess\":{\"running\":true,\"starts\":2,\"endings\":[{\"how\":\""});
    // Under a sanitizer its runtime catches the signal and exits instead.
    if (!underWine() && !underSanitizer()) expectMembers(text, {"{\"how\":\"signal 11\",\"when\":\""});
    expectNoHolderValue(text);
}

TEST(Diagnostics, CountsReadsThatSucceedAndFailByMessage) {
    CardFolder card;
    Service service(onCard(card));
    expectMembers(report(), {"\"reads\":{\"succeeded\":0,\"failed\":0,\"failures\":[],\"lastFailure\":null}"});
    for (int i = 0; i < 2; ++i) ASSERT_EQ(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
    card.describe("sample\nslot no-token\n");
    ASSERT_NE(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
    card.describe("sample\nfail C_FindObjects data CKR_DEVICE_ERROR\n");
    for (int i = 0; i < 2; ++i) ASSERT_NE(exchange(get("/readeid")).value_or(Response{}).body, sampleDocument());
    const std::string text = report();
    expectMembers(text, {"\"reads\":{\"succeeded\":2,\"failed\":3,\"failures\":["
                         "{\"message\":\"Could not find any reader with a card inserted\",\"count\":1},"
                         "{\"message\":\"Error finding data objects: pkcs11: 0x30: CKR_DEVICE_ERROR\",\"count\":2}],"
                         "\"lastFailure\":{\"message\":\"Error finding data objects: pkcs11: 0x30: CKR_DEVICE_ERROR\","
                         "\"when\":\"",
                         "\"readerProcess\":{\"running\":true,\"starts\":1,\"endings\":[]}"});
    expectNoHolderValue(text);
}

// "quillane --diagnose" beside a running service and without one: the report as text on standard
// output, redirected to a file.
TEST(Diagnostics, DiagnoseOptionPrintsTheReportAndExits) {
    CardFolder card;
    for (const bool serviceRunning : {false, true}) {
        SCOPED_TRACE(serviceRunning ? "beside a service" : "alone");
        std::optional<Service> running;
        if (serviceRunning) running.emplace(onCard(card));
        ServiceOptions options = onCard(card);
        options.arguments = {"--diagnose"};
        options.waitUntilServing = false;
        options.standardOutput = card.file("report.txt");
        Service diagnose(options);
        ASSERT_EQ(diagnose.waitForExit(60s), 0);
        std::string text = readFile(card.file("report.txt"));
        std::erase(text, '\r');
        expectMembers(text, {"quillane diagnostics\nservice:\n  reportedBy: quillane --diagnose\n  running: " +
                                 std::string(serviceRunning ? "true" : "false") + "\n  version: 1.0.9\n",
                             "module:\n  path: " + virtualCardModule() + "\n  pathFrom: PYKCS11LIB\n",
                             "  loads: true\n  initializeResult: CKR_OK\n", "    description: Quillane virtual eID card\n",
                             "readers:\n  1:\n    slot: 0\n", "    tokenPresent: true\n", "      model: virtual eID\n"});
        expectNoHolderValue(text);
        if (running) {
            const auto status = exchange(get("/status"));  // the running service was left alone
            ASSERT_TRUE(status);
            EXPECT_EQ(status->body, liveness);
        }
    }
}

}  // namespace
}  // namespace quillane::test
