// Reads the card once, as the read endpoint's reader child does, and prints the result document to
// standard output: PYKCS11LIB=build/virtual-card/libvirtual-card.so build/tools/print-document
#include <cstdio>

#include "service/card_read.h"

int main() {
    const std::string document = quillane::service::readRecord().MarshalJSON();
    std::fwrite(document.data(), 1, document.size(), stdout);
    return 0;
}
