#pragma once
// SHA-384 (FIPS 180-4), for the challenge a proof's card signature covers. Written here rather than
// taken from a crypto library: it is the only primitive the service needs, and a library would add
// megabytes to a service of a few, and a second code path on Windows.
#include <array>
#include <string_view>

namespace quillane::crypto {

using Sha384Digest = std::array<unsigned char, 48>;

Sha384Digest sha384(std::string_view bytes);

}  // namespace quillane::crypto
