#pragma once
// A proof that a site's server can verify: the card's files as the national register signed them,
// and the card key's signature over the page's origin and the server's nonce.
#include <optional>
#include <string>

#include "document/eid_data.h"

namespace quillane::document {

// The labels of the card's data objects that a proof carries.
inline constexpr const char* identityFileLabel = "DATA_FILE";
inline constexpr const char* identitySignatureLabel = "SIGN_DATA_FILE";
inline constexpr const char* addressFileLabel = "ADDRESS_FILE";
inline constexpr const char* addressSignatureLabel = "SIGN_ADDRESS_FILE";
inline constexpr const char* photoFileLabel = "PHOTO_FILE";
inline constexpr const char* nationalRegisterCertificateLabel = "CERT_RN_FILE";
inline constexpr const char* basicPublicKeyLabel = "BASIC_KEY_FILE";

// Bytes as the card gave them; the JSON form writes each in padded base64.
struct Proof {
    std::string origin;  // the request's Origin field as received, or empty
    std::string nonce;   // as received
    std::string identity;
    std::string identitySignature;
    std::string address;
    std::string addressSignature;
    std::string photo;
    std::string nationalRegisterCertificate;
    // Only for a card with a basic key: its public key file, and its signature (r||s) over the
    // proof's challenge.
    std::optional<std::string> basicPublicKey;
    std::optional<std::string> cardSignature;
};

// The proof as a JSON object, members in the order above after "version":1; the basic key's two
// members left out when the card has none.
std::string proofJSON(const Proof& proof);

// The result document of a successful read with the member "proof".
std::string proofDocument(const EIDData& record, const Proof& proof);

}  // namespace quillane::document
