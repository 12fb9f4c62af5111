// The proof's parts that need no card: SHA-384, the nonce and query rules, the request the child
// gets, the challenge and the document with its proof.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/sha384.h"
#include "document/field_catalogue.h"
#include "document/proof.h"
#include "service/proof_read.h"

using namespace quillane::card;
using namespace quillane::document;
using namespace quillane::service;

namespace quillane {
namespace {

// Takes any contiguous container with data() and size(); its elements must be one byte wide,
// because size() is used as the byte count.
template <typename Bytes>
std::string hexOf(const Bytes& bytes) {
    return toLowerHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Bytes (i * 7 + 3) mod 256, a message of any length that is not all one byte.
std::string patterned(std::size_t size) {
    std::string bytes;
    // Gives 3, 10, 17 and so on. As 7 is odd, the values repeat only after 256 bytes, so
    // neighbouring 128-byte blocks differ and a skipped or swapped block changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return bytes;
}

// Known answers from Python's hashlib, at the lengths where the padding takes one block or two.
TEST(Sha384, MatchesAnIndependentImplementationAcrossBlockBoundaries) {
    // SHA-384 works on 128-byte blocks and appends at least one marker byte and a 16-byte length.
    // So 111 bytes just fill one block (111 + 1 + 16 = 128) while 112 need a second; 239 and 240
    // are the same edge one block later.
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {"abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {patterned(111), "341388a9dc2275074e90cf394323761919761c805fd9e370977c9966a0e8c81a52135f02577670b0071638a4a26dbc31"},
        {patterned(112), "619cc5d06138526d70659eccf602d197e63e1050e22039a7feb40a30a5b2b08fb03729e291df12f8c576e6f1cd8af22a"},
        {patterned(127), "f8234ab81f5f9641c656680825a9bbb3c2616bcc80b65d5e479a4d96742e1b8742330c9e8256ef5f03caa932487044ca"},
        {patterned(128), "e8480e9c4dd90f88104a79cbaccec48edbd798a142b4f241d726dc252f1502350e824c7d18dadd59d7d716919fb8f9bf"},
        {patterned(129), "430173387764874661acba1e914e50f6d0fbac534809e859b1da4396fad3d5f24c25c6a2d02486d8fbda3994713d981a"},
        {patterned(239), "fc75ded15c6080ff96ac03391fc1302ca180128e4b6a4a2f17782f2ec016fc3f79b48b5fed3305fb7fdff9fd29434525"},
        {patterned(240), "4c4bc5dae174dd68cb5a62e066e01e339e4980e4a35531b732dcf88e9c579e66f7c0d044779e2eda8a597684ca7cffd6"},
        {patterned(1000), "94c38db521ca733b8904c2d14b6e82d33dcfcc26e1318c579dbee1fc2f472019034e792263b9d46e90e700de2f6e7e91"},
    };
    for (const auto& [message, digest] : cases) {
        // Reports the size because the patterned messages are not readable text.
        EXPECT_EQ(hexOf(crypto::sha384(message)), digest) << message.size() << " bytes";
    }
}

// Hashing origin and nonce separately gives each a fixed 48 bytes, so no characters can move from
// one to the other and leave the challenge the same.
TEST(ProofChallenge, HashesTheTextTheOriginAndTheNonce) {
    // From Python: sha384(b"quillane proof 1\0" + sha384(origin) + sha384(nonce)).
    EXPECT_EQ(hexOf(proofChallenge("https://example.be", "AAECAwQFBgcICQoLDA0ODw")),
              "6aeeeaa47c6166255284d992cf6fb79596dfb7dbda925dc6ef92d77afeacec8517d5540683435d5daaf12c2a259556ca");
    // An empty origin still contributes the digest of the empty string; its part is not left out.
    EXPECT_EQ(hexOf(proofChallenge("", "AAECAwQFBgcICQoLDA0ODw")),
              "d41efdd30fcfc01b7199f4ea658edb60f7232f9d15dc016e17e2de246db62dc4dac782f8815e30e891ac06556e6bc0ab");
}

// Each character carries 6 bits: 22 characters give 132 bits, which is 16 bytes and 4 bits over.
// Those spare bits must be zero, so that one byte string has one spelling: a final w (110000)
// passes, x (110001) does not. 25 characters would leave 6 bits over, a whole unused character.
TEST(Nonce, IsSixteenToSixtyFourBytesOfUnpaddedBase64url) {
    const struct {
        std::string nonce;
        bool valid;
    } cases[] = {
        {"AAECAwQFBgcICQoLDA0ODw", true},     // 16 bytes
        {"AAECAwQFBgcICQoLDA0O", false},      // 15 bytes
        {std::string(86, 'A'), true},         // 64 bytes (86 characters, 4 bits left over, zero)
        {std::string(88, 'A'), false},        // 66 bytes
        {std::string(87, 'A'), false},        // 65 bytes
        {"AAECAwQFBgcICQoLDA0ODw==", false},  // padded
        {"AAECAwQFBgcICQoLDA0OD+", false},    // standard alphabet, not base64url
        {"AAECAwQFBgcICQoLDA0OD/", false},
        {"-_ECAwQFBgcICQoLDA0ODw", true},      // both base64url-only characters
        {"AAECAwQFBgcICQoLDA0ODx", false},     // bits left over in the last character
        {"AAECAwQFBgcICQoLDA0ODwA", true},     // 17 bytes
        {"AAECAwQFBgcICQoLDA0ODwB", false},    // 17 bytes and 2 bits left over
        {"AAECAwQFBgcICQoLDA0ODwAB", true},    // 18 bytes
        {"AAECAwQFBgcICQoLDA0ODwABA", false},  // 25 characters: no byte count gives that
        {"AAECAwQFBgcICQoL DA0ODw", false},
        {"AAECAwQFBgcICQoLDA0OD%77", false},  // escapes are not decoded
        {"", false},
    };
    for (const auto& [nonce, valid] : cases) EXPECT_EQ(isValidNonce(nonce), valid) << '"' << nonce << '"';
}

// The name must match in full, and the value runs from the first equals sign to the next
// ampersand. A nonce without a value yields an empty string, while an absent or repeated one
// yields nullopt. Nothing is validated at this step: "a=b" is returned here although isValidNonce
// would refuse it.
TEST(Nonce, IsTheOneNonceParameterOfTheQuery) {
    const struct {
        std::string_view query;
        std::optional<std::string_view> nonce;
    } cases[] = {
        {"nonce=abc", "abc"},
        {"a=1&nonce=abc&b=2", "abc"},
        {"nonce=", ""},
        {"nonce", ""},
        {"nonces=abc", std::nullopt},
        {"xnonce=abc", std::nullopt},
        {"", std::nullopt},
        {"nonce=abc&nonce=abc", std::nullopt},  // twice, even the same
        {"nonce=a=b", "a=b"},
        {"&&nonce=abc&", "abc"},
    };
    for (const auto& [query, nonce] : cases) EXPECT_EQ(nonceParameter(query), nonce) << query;
}

TEST(ProofRequest, CarriesAnyOriginAndNonceToTheChildAndBack) {
    // The rows cover what a careless encoding would lose: empty fields, a zero byte and a
    // non-UTF-8 byte (hence the explicit length 4), and an origin of 70000 bytes, too long for a
    // 16-bit length.
    for (const ProofRequest& request :
         {ProofRequest{"https://example.be", "AAECAwQFBgcICQoLDA0ODw"}, ProofRequest{"", "n"},
          ProofRequest{std::string("a\0b\xff", 4), ""}, ProofRequest{std::string(70000, 'o'), "x"}}) {
        const auto decoded = decodeProofRequest(encodeProofRequest(request));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->origin, request.origin);
        EXPECT_EQ(decoded->nonce, request.nonce);
    }
    const std::string whole = encodeProofRequest({"https://example.be", "nonce"});
    EXPECT_FALSE(decodeProofRequest(whole.substr(0, 3)));   // no room for the length
    // The origin has 18 characters, so ten bytes of the encoding cannot hold it along with its
    // length.
    EXPECT_FALSE(decodeProofRequest(whole.substr(0, 10)));  // an origin cut short
}

// The values are given by position, in the order of Proof's members. Each text is different, so
// two swapped members would show up in the expected JSON.
Proof sampleProof(bool withCardKey) {
    Proof proof{
        "https://example.be", "AAECAwQFBgcICQoLDA0ODw", "id", "is", "ad", "as", std::string("\xff\xfe", 2), "rn", std::nullopt,
        std::nullopt};
    // Public key and signature are set together; otherwise both stay nullopt.
    if (withCardKey) {
        proof.basicPublicKey = "bk";
        proof.cardSignature = std::string(96, 'S');
    }
    return proof;
}

TEST(ProofDocument, WritesEveryMemberInOrderAndTheKeyOnlyWhenTheCardHasOne) {
    // Absent optional members are left out altogether, not written as null. The photo bytes ff fe
    // become "//4=", which shows padded standard base64, unlike the nonce's base64url.
    EXPECT_EQ(proofJSON(sampleProof(false)),
              R"({"version":1,"origin":"https://example.be","nonce":"AAECAwQFBgcICQoLDA0ODw","identity":"aWQ=",)"
              R"("identitySignature":"aXM=","address":"YWQ=","addressSignature":"YXM=","photo":"//4=",)"
              R"("nationalRegisterCertificate":"cm4="})");
    const std::string withKey = proofJSON(sampleProof(true));
    // Only the ending is compared, since the members before it are pinned by the first
    // expectation.
    EXPECT_TRUE(withKey.ends_with(R"("nationalRegisterCertificate":"cm4=","basicPublicKey":"Yms=","cardSignature":")" +
                                  toBase64(std::string(96, 'S')) + "\"}"));
    // The origin is the page's, escaped like every text of the service.
    Proof hostile = sampleProof(false);
    // The quote would end the JSON string early if it were written unescaped.
    hostile.origin = "https://a.be\"<x>";
    EXPECT_NE(proofJSON(hostile).find(R"("origin":"https://a.be\"\u003cx\u003e")"), std::string::npos);
}

TEST(ProofDocument, PlacesTheProofAmongTheSortedKeysOrLastInThePlainForm) {
    const std::string proof = proofJSON(sampleProof(false));
    EIDData fields{"1.0.9", true, "OK", "BE", {{"photo_hash", "ab"}, {"surname", "S"}}};
    // With extra fields the keys are sorted, so proof falls between photo_hash and success. Its
    // value is inserted as a JSON object, not as a quoted string.
    EXPECT_EQ(proofDocument(fields, sampleProof(false)),
              R"({"eidreader_country":"BE","eidreader_version":"1.0.9","message":"OK","photo_hash":"ab","proof":)" + proof +
                  R"(,"success":true,"surname":"S"})");
    // Without extra fields the document keeps its fixed, unsorted order, and the proof follows
    // eidreader_country.
    EIDData empty{"1.0.9", true, "OK", "BE", {}};
    EXPECT_EQ(proofDocument(empty, sampleProof(false)),
              R"({"eidreader_version":"1.0.9","success":true,"message":"OK","eidreader_country":"BE","proof":)" + proof + "}");
    EXPECT_EQ(fields.MarshalJSON().find("proof"), std::string::npos);  // the plain document is unchanged
}

}  // namespace
}  // namespace quillane
