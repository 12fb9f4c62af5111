#pragma once
// The standard's PKCS#11 types, from p11-kit's pkcs11.h, as every module on this platform lays them
// out. Include this rather than the header itself.
#include <p11-kit/pkcs11.h>

#include <cstddef>

#ifdef _WIN32
// Cryptoki on Windows: a 4-byte CK_ULONG and 1-byte packing (pkcs11.h pushes it itself on _WIN32).
// A module built to that layout reads every structure we hand it at the offsets it expects, and
// hands back a function list we read at the same offsets.
static_assert(sizeof(CK_ULONG) == 4);
static_assert(sizeof(CK_ATTRIBUTE) == 4 + sizeof(void*) + 4);
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 4 * sizeof(void*) + 4 + sizeof(void*));
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == sizeof(CK_VERSION));
#endif
