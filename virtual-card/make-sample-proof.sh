#!/bin/sh
# Writes the sample card's signed files into sample-proof/, as an applet-1.8 card holds them: the
# identity file (TLVs, tags 01..15 then 1A), the address file (three TLVs, zero-padded to 117
# bytes), and their ECDSA-SHA384 signatures by the throwaway national register key of
# tests/fixtures/proof. The values are the sample holder's of sample_card.cpp (virtual_card_test
# checks that both agree); photo_hash and basic_key_hash are SHA-384 of the photo and of the basic
# public key. Run by hand after changing any of them; the build only embeds the committed output.
# Needs python3 and the openssl command.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
python3 - "$here" "$here/../tests/fixtures/proof" "$here/sample-proof" <<'EOF'
import hashlib, os, subprocess, sys

here, keys, out = sys.argv[1:4]

def read(path):
    with open(path, "rb") as f:
        return f.read()

# The card's TLV: a tag byte, the length as bytes of 0xFF adding up and a last byte below 0xFF.
def tlv(tag, value):
    n, length = len(value), b""
    while n >= 0xFF:
        length += b"\xff"
        n -= 0xFF
    return bytes([tag]) + length + bytes([n]) + value

def sign(data):  # DER ECDSA-Sig-Value over SHA-384 of data
    return subprocess.run(["openssl", "dgst", "-sha384", "-sign", os.path.join(keys, "rrn.key")],
                          input=data, capture_output=True, check=True).stdout

text = lambda s: s.encode("utf-8")
identity = [
    (0x01, text("592123456732")),                                   # card_number
    (0x02, bytes.fromhex("98538ae5affe24ecdf019348aa6c9c51")),      # chip_number
    (0x03, text("01.02.2021")),                                     # validity_begin_date
    (0x04, text("01.02.2031")),                                     # validity_end_date
    (0x05, text("Liège")),                                          # issuing_municipality
    (0x06, text("88031524609")),                                    # national_number
    (0x07, text("Dubois-Lefèvre")),                                 # surname
    (0x08, text("Émilie Zoë")),                                     # firstnames
    (0x09, text("M")),                                              # first_letter_of_third_given_name
    (0x0A, text("Belge")),                                          # nationality
    (0x0B, text("Namur")),                                          # location_of_birth
    (0x0C, text("15 MARS 1988")),                                   # date_of_birth
    (0x0D, text("F")),                                              # gender
    (0x0E, text("Baronne")),                                        # nobility
    (0x0F, text("01")),                                             # document_type
    (0x10, text("0")),                                              # special_status
    (0x11, hashlib.sha384(read(os.path.join(here, "sample-photo.jpg"))).digest()),  # photo_hash
    (0x12, text("01")),                                             # duplicata
    (0x13, text("0")),                                              # special_organization
    (0x14, text("1")),                                              # member_of_family
    (0x15, text("15.03.2022 BE")),                                  # date_and_country_of_protection
    (0x1A, hashlib.sha384(read(os.path.join(keys, "basic_key_pub.der"))).digest()),  # basic_key_hash
]
address = [
    (0x01, text("Rue de l'Exemple 42")),                            # address_street_and_number
    (0x02, text("5000")),                                           # address_zip
    (0x03, text("Namur")),                                          # address_municipality
]

identity_file = b"".join(tlv(tag, value) for tag, value in identity)
address_file = b"".join(tlv(tag, value) for tag, value in address)
address_file += bytes(117 - len(address_file))
identity_signature = sign(identity_file)
# The address signature covers the address without its padding, then the identity signature.
address_signature = sign(address_file.rstrip(b"\0") + identity_signature)

os.makedirs(out, exist_ok=True)
for name, content in (("DATA_FILE", identity_file), ("SIGN_DATA_FILE", identity_signature),
                      ("ADDRESS_FILE", address_file), ("SIGN_ADDRESS_FILE", address_signature)):
    with open(os.path.join(out, name), "wb") as f:
        f.write(content)
EOF
