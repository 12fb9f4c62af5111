// Reads the card once, as the read endpoint does, and prints the result document to standard
// output: PYKCS11LIB=build/virtual-card/libvirtual-card.so build/tools/print-document
#include <cstdio>

#include "card/card_session.h"

int main() {
    const auto document = quillane::eid2dict().MarshalJSON().document;
    if (!document) return 1;
    std::fwrite(document->data(), 1, document->size(), stdout);
    return 0;
}
