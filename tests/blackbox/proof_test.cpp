// The read with a proof over raw sockets, with the virtual card as the middleware's module; each
// proof is checked by the verifier a site's server runs (clients/js/verify-proof.js, under Node).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "harness.h"

namespace quillane::test {
namespace {

constexpr std::string_view nonce = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
constexpr std::string_view origin = "https://portal.example.be";

std::string proofRequest(std::string_view target, std::optional<std::string_view> origin) {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost:4001\r\n";
    if (origin) request += "Origin: " + std::string(*origin) + "\r\n";
    return request + "\r\n";
}

std::string proofTarget(std::string_view nonceValue) { return "/readeid/proof?nonce=" + std::string(nonceValue); }

std::string failureDocument(std::string_view message) {
    return "{\"eidreader_version\":\"1.0.9\",\"success\":false,\"message\":\"" + std::string(message) + "\"}";
}

// The string member key of a flat JSON text, or nothing; enough for the proof's plain members.
std::optional<std::string> stringMember(const std::string& json, std::string_view key) {
    const std::string opening = "\"" + std::string(key) + "\":\"";
    const std::size_t at = json.find(opening);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + opening.size();
    return json.substr(start, json.find('"', start) - start);
}

// The answer without its "proof" member: what /readeid answers for the same card.
std::string withoutProof(const std::string& answer) {
    const std::size_t start = answer.find("\"proof\":{");
    if (start == std::string::npos) return answer;
    const std::size_t end = answer.find('}', start) + 1;
    const bool last = answer[end] == '}';
    return last ? answer.substr(0, start - 1) + answer.substr(end) : answer.substr(0, start) + answer.substr(end + 1);
}

// The verifier's verdict on an answer, as one line of JSON, with the test's throwaway root as the
// only trust anchor.
std::string verdictOn(const std::string& answer, std::string_view expectedOrigin, std::string_view expectedNonce) {
    const std::string path = testing::TempDir() + "proof-answer-" + std::to_string(getpid()) + ".json";
    std::ofstream(path, std::ios::binary) << answer;
    const std::string command = "node " + fixture("../proof/verify-answer.mjs") + " " + path + " '" +
                                std::string(expectedOrigin) + "' '" + std::string(expectedNonce) + "' " +
                                fixture("proof/root.pem");
    std::string verdict;
    if (FILE* output = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) verdict.append(buffer, n);
        pclose(output);
    }
    std::remove(path.c_str());
    return verdict;
}

class ProofOfTheSampleCard : public testing::Test {
protected:
    static void SetUpTestSuite() { service = new Service(onVirtualCard()); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    static inline Service* service = nullptr;
};

// The Windows virtual card has no card key (no crypto library there): its proof is an applet-1.7
// card's, whose presence is not proven.
TEST_F(ProofOfTheSampleCard, VerifiesForItsOriginAndNonceOnly) {
    const auto response = exchange(proofRequest(proofTarget(nonce), origin));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    const std::string& answer = response->body;
    EXPECT_EQ(withoutProof(answer), readFile(fixture("sample-card-document.json")));
    EXPECT_EQ(stringMember(answer, "origin"), std::string(origin));
    EXPECT_EQ(stringMember(answer, "nonce"), std::string(nonce));

    const std::string verdict = verdictOn(answer, origin, nonce);
    if (underWine()) {
        EXPECT_EQ(stringMember(answer, "cardSignature"), std::nullopt);
    } else {
        EXPECT_NE(verdict.find(R"("ok":true)"), std::string::npos) << verdict;
        EXPECT_NE(verdict.find(R"("cardPresence":"proven")"), std::string::npos) << verdict;
        EXPECT_NE(verdict.find(R"("surname":"Dubois-Lefèvre")"), std::string::npos) << verdict;
        EXPECT_EQ(stringMember(answer, "cardSignature").value_or("").size(), 128u);  // 96 bytes
    }
    // The same answer, for another page or another of the server's nonces, is refused.
    EXPECT_NE(verdictOn(answer, "https://other.example.be", nonce).find(R"("ok":false)"), std::string::npos);
    EXPECT_NE(verdictOn(answer, origin, "AAECAwQFBgcICQoLDA0OEA").find(R"("ok":false)"), std::string::npos);
}

TEST_F(ProofOfTheSampleCard, CarriesTheOriginExactlyAsReceived) {
    for (const std::optional<std::string_view> sent :
         {std::optional<std::string_view>("https://Portal.Example.BE:443"), std::optional<std::string_view>("null"),
          std::optional<std::string_view>()}) {
        const auto response = exchange(proofRequest(proofTarget(nonce), sent));
        ASSERT_TRUE(response);
        EXPECT_EQ(stringMember(response->body, "origin"), std::string(sent.value_or(""))) << sent.value_or("(none)");
    }
}

TEST_F(ProofOfTheSampleCard, LogsTheProofsSizesAndNothingOfTheHolder) {
    const std::size_t before = service->logLines().size();
    const auto response = exchange(proofRequest(proofTarget(nonce), origin));
    ASSERT_TRUE(response);
    const auto lines = service->waitForLogLines(before + 3);
    std::vector<std::string> messages;
    for (std::size_t i = before; i < lines.size(); ++i) {
        messages.push_back(logField(lines[i], "msg").value_or(""));
        EXPECT_EQ(lines[i].find("Dubois"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("88031524609"), std::string::npos) << lines[i];
    }
    ASSERT_NE(std::find(messages.begin(), messages.end(), "Proof read"), messages.end());
    const std::string& read = lines[before + (std::find(messages.begin(), messages.end(), "Proof read") - messages.begin())];
    EXPECT_EQ(logField(read, "cardSignature"), underWine() ? "0" : "96");
    EXPECT_NE(logField(read, "photo").value_or("0"), "0");
}

// A nonce that is missing, repeated or malformed gets 400 and a failure document, and the card is
// not read.
TEST(ProofNonce, IsRefusedWithoutAReadUnlessItIsSixteenToSixtyFourBytesOfBase64url) {
    const std::string callLog = testing::TempDir() + "proof-nonce-calls-" + std::to_string(getpid()) + ".log";
    std::remove(callLog.c_str());
    ServiceOptions options = onVirtualCard();
    options.environment["QUILLANE_VIRTUAL_CARD_LOG"] = callLog;
    Service service(options);
    const std::string refusal = failureDocument("The nonce must be 16 to 64 bytes of base64url");
    for (const std::string& target :
         std::vector<std::string>{"/readeid/proof", "/readeid/proof?nonce=", "/readeid/proof?nonce=AAECAwQFBgcICQoLDA0O",
                                  "/readeid/proof?nonce=" + std::string(88, 'A'),
                                  "/readeid/proof?nonce=AAECAwQFBgcICQoLDA0ODw==", "/readeid/proof?nonce=AAECAwQFBgcICQoLDA0OD+",
                                  "/readeid/proof?nonce=AAECAwQFBgcICQoLDA0ODw&nonce=AAECAwQFBgcICQoLDA0ODw",
                                  "/readeid/proof?n=AAECAwQFBgcICQoLDA0ODw"}) {
        const auto response = exchange(proofRequest(target, origin));
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->status, 400) << target;
        EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "*") << target;  // the page may read why
        EXPECT_EQ(response->body, refusal) << target;
    }
    EXPECT_EQ(readFile(callLog), "");  // the module was never even loaded
    std::remove(callLog.c_str());
}

struct CardCase {
    const char* name;
    const char* description;  // a card description for the virtual card
    const char* message;      // of the failure document; empty: a proof without the card key
};

class ProofOfOtherCards : public testing::TestWithParam<CardCase> {};

TEST_P(ProofOfOtherCards, AnswerAsTheCardAllows) {
    const std::string path = testing::TempDir() + "proof-card-" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << GetParam().description;
    Service service(onVirtualCard(path));
    const auto response = exchange(proofRequest(proofTarget(nonce), origin));
    std::remove(path.c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    if (*GetParam().message != '\0') {
        EXPECT_EQ(response->body, failureDocument(GetParam().message));
        return;
    }
    EXPECT_NE(response->body.find("\"proof\":{"), std::string::npos);
    EXPECT_EQ(stringMember(response->body, "cardSignature"), std::nullopt);
    EXPECT_EQ(stringMember(response->body, "basicPublicKey"), std::nullopt);
    // The sample's identity binds a basic key: a proof without the card's signature is refused.
    EXPECT_NE(verdictOn(response->body, origin, nonce).find(R"("reason":"card-signature-missing")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, ProofOfOtherCards,
    testing::Values(CardCase{"applet_1_7", "sample\ncard-key none\n", ""},
                    CardCase{"plain_token", "data surname Plain\n", "The card holds no signed identity file"},
                    CardCase{"no_address_signature", "data DATA_FILE x\ndata SIGN_DATA_FILE x\ndata ADDRESS_FILE x\n",
                             "The card's signed files are incomplete: no SIGN_ADDRESS_FILE"},
                    CardCase{"no_card", "slot no-token\n", "Could not find any reader with a card inserted"}),
    [](const testing::TestParamInfo<CardCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillane::test
