/*
 * Makes the reader child's answer to a read with a proof, from the payload to the finished
 * document. readWithProof decodes the request, checks the nonce, reads the card with the query
 * from proofQuery, and turns that one read into both the field record and the proof. The encoding
 * and decoding functions are two ends of one payload and must change together, as must the labels
 * asked for and the ones proofOf looks up.
 */
#include "service/proof_read.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <variant>

#include "crypto/sha384.h"
#include "document/field_catalogue.h"
#include "document/proof.h"
#include "logging/logger.h"
#include "document/read_record.h"
#include "service/card_read.h"

namespace quillane::service {
namespace {

// Both limits count decoded bytes, so a valid nonce has 22 to 86 characters.
constexpr std::size_t minNonceBytes = 16;
constexpr std::size_t maxNonceBytes = 64;

// The value of a base64url character, or -1.
int base64urlValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The data objects a proof carries besides the kept fields (PHOTO_FILE is one of those).
constexpr std::array<std::string_view, 6> proofOnlyLabels = {
    document::identityFileLabel,     document::identitySignatureLabel,           document::addressFileLabel,
    document::addressSignatureLabel, document::nationalRegisterCertificateLabel, document::basicPublicKeyLabel,
};

}  // namespace

// The proof's files first: the eID middleware ties DATA_FILE to no one file, so its search reads
// every file a data search can; searched after the kept labels, it would read their files again.
card::CardQuery proofQuery(const ProofRequest& request) {
    card::CardQuery query;
    query.dataLabels.assign(proofOnlyLabels.begin(), proofOnlyLabels.end());
    query.dataLabels.insert(query.dataLabels.end(), document::keptLabels().begin(), document::keptLabels().end());
    // The challenge must come from the same origin and nonce that proofOf puts in the proof, or
    // the signature would not belong to them.
    query.challenge = proofChallenge(request.origin, request.nonce);
    return query;
}

namespace {

// The value of the last object of this label, as the read keeps the last of several.
const std::string* lastValue(const card::CardRead& read, std::string_view label) {
    // Searched from the back, so the first match is the last object. The pointer leads into the
    // read and holds only as long as it does; an object with an empty value still counts as found.
    const auto found = std::find_if(read.objects.rbegin(), read.objects.rend(),
                                    [label](const card::CardObject& object) { return object.label == label; });
    return found == read.objects.rend() ? nullptr : &found->value;
}

// The proof, or why the card gives none.
std::variant<document::Proof, std::string> proofOf(const card::CardRead& read, const ProofRequest& request) {
    // Asked first, so that a card without the identity file gets its own message and not the one
    // about incomplete files.
    if (lastValue(read, document::identityFileLabel) == nullptr) return std::string("The card holds no signed identity file");
    document::Proof proof{request.origin, request.nonce, {}, {}, {}, {}, {}, {}, std::nullopt, std::nullopt};
    const std::pair<const char*, std::string*> files[] = {
        {document::identityFileLabel, &proof.identity},
        {document::identitySignatureLabel, &proof.identitySignature},
        {document::addressFileLabel, &proof.address},
        {document::addressSignatureLabel, &proof.addressSignature},
        {document::photoFileLabel, &proof.photo},
        {document::nationalRegisterCertificateLabel, &proof.nationalRegisterCertificate},
    };
    for (const auto& [label, file] : files) {
        const std::string* value = lastValue(read, label);
        if (value == nullptr) return "The card's signed files are incomplete: no " + std::string(label);
        *file = *value;
    }
    // The key goes into the proof only along with a signature: without one both members stay
    // empty, and the proof is still made.
    if (read.cardSignature) {
        const std::string* key = lastValue(read, document::basicPublicKeyLabel);
        if (key == nullptr) return "The card's signed files are incomplete: no " + std::string(document::basicPublicKeyLabel);
        proof.basicPublicKey = *key;
        proof.cardSignature = *read.cardSignature;
    }
    return proof;
}

// An absent key or signature is logged as size 0.
void logProof(const document::Proof& proof) {
    const auto size = [](const std::string& bytes) { return std::to_string(bytes.size()); };
    logging::info("Proof read", {{"identity", size(proof.identity)},
                                 {"identitySignature", size(proof.identitySignature)},
                                 {"address", size(proof.address)},
                                 {"addressSignature", size(proof.addressSignature)},
                                 {"photo", size(proof.photo)},
                                 {"nationalRegisterCertificate", size(proof.nationalRegisterCertificate)},
                                 {"basicPublicKey", size(proof.basicPublicKey.value_or(""))},
                                 {"cardSignature", size(proof.cardSignature.value_or(""))}});
}

// Four bytes, lowest first: a length of 300 (0x12C) goes out as 2C 01 00 00.
void putLength(std::string& out, std::size_t length) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

}  // namespace

bool isValidNonce(std::string_view nonce) {
    // A lone last character carries 6 bits, too few for a byte, so no encoding has such a length.
    if (nonce.size() % 4 == 1) return false;
    // Rounds down: 22 characters hold 132 bits, which is 16 whole bytes and 4 spare bits. The
    // lower limit also turns away an empty nonce, on which back() below would be undefined.
    const std::size_t bytes = nonce.size() * 3 / 4;
    if (bytes < minNonceBytes || bytes > maxNonceBytes) return false;
    if (!std::all_of(nonce.begin(), nonce.end(), [](char c) { return base64urlValue(c) >= 0; })) return false;
    // The bits of the last character beyond the last whole byte must be zero, so that one nonce has
    // one spelling.
    const int unusedBits = nonce.size() % 4 == 2 ? 4 : nonce.size() % 4 == 3 ? 2 : 0;
    // With 22 characters the mask is 15, so the last one may only be A, Q, g or w (0, 16, 32, 48).
    return (base64urlValue(nonce.back()) & ((1 << unusedBits) - 1)) == 0;
}

std::optional<std::string_view> nonceParameter(std::string_view query) {
    std::optional<std::string_view> nonce;
    while (!query.empty()) {
        // Without a further '&' find gives npos, which the minimum turns into the end of the
        // query.
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view parameter = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        const std::size_t equals = parameter.find('=');
        if (parameter.substr(0, equals) != "nonce") continue;
        if (nonce) return std::nullopt;  // twice: which one would the page mean?
        // A bare "nonce" counts as present with an empty value, which isValidNonce refuses.
        nonce = equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
    }
    return nonce;
}

std::string encodeProofRequest(const ProofRequest& request) {
    std::string payload;
    putLength(payload, request.origin.size());
    // The nonce needs no length of its own: it is all that follows the origin.
    return payload + request.origin + request.nonce;
}

std::optional<ProofRequest> decodeProofRequest(std::string_view payload) {
    if (payload.size() < 4) return std::nullopt;
    std::size_t originLength = 0;
    // Starts from the highest byte, which putLength wrote last. The cast keeps bytes from 0x80 up
    // from being sign-extended.
    for (int i = 3; i >= 0; --i) originLength = (originLength << 8) | static_cast<unsigned char>(payload[i]);
    payload.remove_prefix(4);
    if (originLength > payload.size()) return std::nullopt;
    return ProofRequest{std::string(payload.substr(0, originLength)), std::string(payload.substr(originLength))};
}

card::Challenge proofChallenge(std::string_view origin, std::string_view nonce) {
    std::string message("quillane proof 1");
    // Appended apart, since a zero byte inside the literal would end the string there.
    message.push_back('\0');
    for (const std::string_view part : {origin, nonce}) {
        // Hashing gives each part a fixed 48 bytes, so characters cannot move between origin and
        // nonce and leave the message the same.
        const crypto::Sha384Digest digest = crypto::sha384(part);
        message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    return crypto::sha384(message);
}

reader::Outcome readWithProof(std::string_view payload) {
    const auto failed = [](const std::string& message) {
        logging::info("Proof not read", {{"message", message}});
        return reader::Outcome::failed(message);
    };
    const std::optional<ProofRequest> request = decodeProofRequest(payload);
    // Checked before the card is touched, so a bad nonce costs no read.
    if (!request || !isValidNonce(request->nonce)) return failed(badNonceMessage);
    const card::CardRead read = card::readCard(proofQuery(*request));
    document::EIDData record = document::resultRecord(read);
    // Comes before the test of Success, so that a message changed here is the one the failure
    // carries.
    explainMissingModule(record);
    if (!record.Success) return failed(record.Message);
    std::variant<document::Proof, std::string> proof = proofOf(read, *request);
    if (const auto* why = std::get_if<std::string>(&proof)) return failed(*why);
    std::string document = document::proofDocument(record, std::get<document::Proof>(proof));
    if (auto oversized = document::oversizedDocumentFailure(document)) return failed(*oversized);
    logProof(std::get<document::Proof>(proof));
    return {std::move(document), {}};
}

}  // namespace quillane::service
