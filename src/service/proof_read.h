#pragma once
// A read with a proof: the read's fields, and the card's signed files and the card key's signature
// over the page's origin and the site's nonce (document/proof.h), made in the reader child.
#include <optional>
#include <string>
#include <string_view>

#include "card/card_session.h"
#include "reader/frames.h"

namespace quillane::service {

inline constexpr const char* badNonceMessage = "The nonce must be 16 to 64 bytes of base64url";

// The relying party's nonce: base64url without padding, 16 to 64 bytes once decoded, with no bits
// left over in its last character.
bool isValidNonce(std::string_view nonce);

// The value of the one "nonce" parameter of a query ("a=b&nonce=N"), taken as it stands; nothing
// when there is none, or more than one.
std::optional<std::string_view> nonceParameter(std::string_view query);

// What the service asks of the reader child for a proof.
struct ProofRequest {
    std::string origin;  // the Origin field as received, or empty
    std::string nonce;
};
std::string encodeProofRequest(const ProofRequest& request);
std::optional<ProofRequest> decodeProofRequest(std::string_view payload);

// What the card key signs: SHA-384 of M, where M is "quillane proof 1", a zero byte, SHA-384 of the
// origin and SHA-384 of the nonce text.
card::Challenge proofChallenge(std::string_view origin, std::string_view nonce);

// What a read with a proof asks of the card: the proof's files and the kept labels as data objects,
// then the card key's signature over proofChallenge.
card::CardQuery proofQuery(const ProofRequest& request);

// One read with a proof, in the reader child: the result document with the member "proof", or the
// failure's message (the read failed, or the card holds no signed files). Logs the proof's sizes,
// never its bytes.
reader::Outcome readWithProof(std::string_view payload);

}  // namespace quillane::service
