// The card key with libcrypto (OpenSSL 3).
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <mutex>

#include "card_key.h"
#include "sample_files.h"

namespace quillane::virtualcard {

namespace {

// Makes a libcrypto free function into a deleter type without state, so the smart pointers below
// release their objects on each early return and stay the size of a plain pointer.
template <typename T, void (*Free)(T*)>
struct Freeing {
    void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Freeing<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freeing<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freeing<ECDSA_SIG, ECDSA_SIG_free>>;
using Bio = std::unique_ptr<BIO, Freeing<BIO, BIO_free_all>>;

Key readPem(const EmbeddedFile& pem) {
    // The BIO reads the embedded bytes in place, so they must outlive this call; the parsed key
    // does not refer to them.
    const Bio bio(BIO_new_mem_buf(pem.bytes, static_cast<int>(pem.size)));
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

class CardKey {
public:
    explicit CardKey(Key key) : key_(std::move(key)) {}
    explicit CardKey(const EmbeddedFile& pem) : pem_(&pem) {}

    // Null when the PEM does not read.
    EVP_PKEY* key() const {
        // The PEM is parsed at the first call, and threads that arrive meanwhile wait for that one
        // parse. A parse that fails is not tried again: key_ stays null. A key passed to the
        // constructor leaves nothing to read.
        std::call_once(read_, [this] {
            if (!key_ && pem_) key_ = readPem(*pem_);
        });
        return key_.get();
    }

private:
    const EmbeddedFile* pem_ = nullptr;
    mutable std::once_flag read_;
    mutable Key key_;
};

CardKeyPtr sampleCardKey() {
    static const CardKeyPtr key = std::make_shared<const CardKey>(sampleCardPrivateKey);
    return key;
}

CardKeyPtr freshCardKey() {
    Key key(EVP_EC_gen("secp384r1"));
    return key ? std::make_shared<const CardKey>(std::move(key)) : nullptr;
}

std::optional<std::string> signHash(const CardKey& cardKey, std::string_view hash) {
    EVP_PKEY* key = cardKey.key();
    if (!key || hash.size() != cardKeyHashSize) return std::nullopt;
    const KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    const auto* in = reinterpret_cast<const unsigned char*>(hash.data());
    std::size_t derSize = 0;
    // Without an output buffer the first EVP_PKEY_sign only tells the largest DER size. The second
    // call lowers derSize to the length really written, and the parse below needs that length.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &derSize, in, hash.size()) != 1) {
        return std::nullopt;
    }
    std::string der(derSize, '\0');
    auto* derBytes = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_PKEY_sign(context.get(), derBytes, &derSize, in, hash.size()) != 1) return std::nullopt;
    // The card answers the raw pair, not the DER SEQUENCE libcrypto makes.
    const unsigned char* cursor = derBytes;
    const Signature signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSize)));
    if (!signature) return std::nullopt;
    std::string raw(cardKeySignatureSize, '\0');
    auto* rawBytes = reinterpret_cast<unsigned char*>(raw.data());
    constexpr int half = cardKeySignatureSize / 2;
    // A BIGNUM has no leading zero bytes, so r and s are each padded on the left to their half.
    // With halves of 48 bytes, a 47-byte r gets one zero in front and s still starts at byte 48.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), rawBytes, half) != half ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), rawBytes + half, half) != half) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace quillane::virtualcard
