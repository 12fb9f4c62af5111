/*
 * Builds a proof's JSON text member by member, then passes it to marshalWithMember, which inserts
 * it into the result document as it is, neither quoted nor escaped again.
 */
#include "document/proof.h"

#include <string_view>

#include "document/field_catalogue.h"
#include "json/json_string.h"

namespace quillane::document {
namespace {

// Writes the comma first, so out must already hold a member; in proofJSON the opening "version" is
// that member.
void appendMember(std::string& out, std::string_view key, std::string_view text) {
    out.push_back(',');
    json::appendString(out, key);
    out.push_back(':');
    json::appendString(out, text);
}

}  // namespace

std::string proofJSON(const Proof& proof) {
    std::string out = "{\"version\":1";
    appendMember(out, "origin", proof.origin);
    appendMember(out, "nonce", proof.nonce);
    appendMember(out, "identity", toBase64(proof.identity));
    appendMember(out, "identitySignature", toBase64(proof.identitySignature));
    appendMember(out, "address", toBase64(proof.address));
    appendMember(out, "addressSignature", toBase64(proof.addressSignature));
    appendMember(out, "photo", toBase64(proof.photo));
    appendMember(out, "nationalRegisterCertificate", toBase64(proof.nationalRegisterCertificate));
    // Both or neither: if only one of the two is set, it is left out too, so a reader never meets
    // a key without its signature.
    if (proof.basicPublicKey && proof.cardSignature) {
        appendMember(out, "basicPublicKey", toBase64(*proof.basicPublicKey));
        appendMember(out, "cardSignature", toBase64(*proof.cardSignature));
    }
    out.push_back('}');
    return out;
}

std::string proofDocument(const EIDData& record, const Proof& proof) {
    return marshalWithMember(record, "proof", proofJSON(proof));
}

}  // namespace quillane::document
