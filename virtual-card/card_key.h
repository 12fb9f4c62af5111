#pragma once
// The key behind the card's `Card` private key object (the basic key of an applet-1.8 card): ECDSA
// on P-384 over a 48-byte hash, answered as r || s. Signing needs libcrypto; where the build has
// none (MinGW), there is no key and the card presents none.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillane::virtualcard {

class CardKey;
using CardKeyPtr = std::shared_ptr<const CardKey>;

inline constexpr std::size_t cardKeyHashSize = 48;
inline constexpr std::size_t cardKeySignatureSize = 96;

// The sample card's key, whose public half is the sample's BASIC_KEY_FILE. Read from the embedded
// PEM on its first signature, so that a process that never signs never starts libcrypto. Null
// without libcrypto.
CardKeyPtr sampleCardKey();

// A new key pair, made now: a cloned card's chip, whose key no file of the card vouches for. Null
// without libcrypto or when making one fails.
CardKeyPtr freshCardKey();

// ECDSA over the hash as it is (cardKeyHashSize bytes, not hashed again): r || s, each left-padded to
// 48 bytes. Nothing when signing fails.
std::optional<std::string> signHash(const CardKey& key, std::string_view hash);

}  // namespace quillane::virtualcard
