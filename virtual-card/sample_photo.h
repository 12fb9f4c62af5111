#pragma once
// The sample holder's photo, embedded from sample-photo.jpg at build time, and its SHA-256.
#include <cstddef>

namespace quillane::virtualcard {

extern const unsigned char samplePhoto[];
extern const std::size_t samplePhotoSize;
extern const unsigned char samplePhotoSha256[32];

}  // namespace quillane::virtualcard
