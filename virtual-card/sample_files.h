#pragma once
// The sample card's files, embedded at build time (CMakeLists.txt), and the SHA-384 hashes by which
// its identity file binds the photo and the basic public key.
#include <cstddef>
#include <string>

namespace quillane::virtualcard {

struct EmbeddedFile {
    const unsigned char* bytes;
    std::size_t size;

    std::string text() const { return std::string(reinterpret_cast<const char*>(bytes), size); }
};

extern const EmbeddedFile samplePhoto;                // sample-photo.jpg
extern const EmbeddedFile sampleIdentityFile;         // sample-proof/DATA_FILE
extern const EmbeddedFile sampleIdentitySignature;    // sample-proof/SIGN_DATA_FILE
extern const EmbeddedFile sampleAddressFile;          // sample-proof/ADDRESS_FILE
extern const EmbeddedFile sampleAddressSignature;     // sample-proof/SIGN_ADDRESS_FILE
extern const EmbeddedFile sampleRegisterCertificate;  // tests/fixtures/proof/rrn.der
extern const EmbeddedFile sampleBasicPublicKey;       // tests/fixtures/proof/basic_key_pub.der
// tests/fixtures/proof/basic.key (PEM), in builds with libcrypto only.
extern const EmbeddedFile sampleCardPrivateKey;

extern const unsigned char samplePhotoSha384[48];
extern const unsigned char sampleBasicKeySha384[48];

}  // namespace quillane::virtualcard
