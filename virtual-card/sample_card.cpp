// The sample card: a fictitious holder, Émilie Zoë Dubois-Lefèvre, with every identity field the
// middleware presents, the card's files signed by the national register, a few objects that no reader
// keeps, four certificates, and the Card key of an applet-1.8 card. The identity and address values
// are also those of sample-proof/ (make-sample-proof.sh): change both together.
#include <string>
#include <string_view>
#include <utility>

#include "card.h"
#include "description.h"
#include "sample_files.h"

namespace quillane::virtualcard {
namespace {

// One row of the tables below. The views point at string literals, so the tables can be constexpr
// and own no memory.
struct SampleField {
    std::string_view label;
    std::string_view value;
    bool hex;  // value written as hexadecimal bytes
};

// Rows become data objects in this order, ahead of the hashes and files. The flag decides the
// stored bytes: "0003" marked true is stored as two bytes, while "5000" marked false stays four
// characters.
constexpr SampleField identityFields[] = {
    {"carddata_os_number", "11", true},
    {"carddata_os_version", "20", true},
    {"carddata_soft_mask_number", "17", true},
    {"carddata_soft_mask_version", "41", true},
    {"carddata_appl_version", "18", true},
    {"carddata_glob_os_version", "0003", true},
    {"carddata_appl_int_version", "01", true},
    {"carddata_pkcs1_support", "21", true},
    {"carddata_key_exchange_version", "00", true},
    {"carddata_appl_lifecycle", "0f", true},
    {"issuing_municipality", "Liège", false},
    {"surname", "Dubois-Lefèvre", false},
    {"firstnames", "Émilie Zoë", false},
    {"first_letter_of_third_given_name", "M", false},
    {"nationality", "Belge", false},
    {"location_of_birth", "Namur", false},
    {"date_of_birth", "15 MARS 1988", false},
    {"nobility", "Baronne", false},
    {"address_street_and_number", "Rue de l'Exemple 42", false},
    {"address_zip", "5000", false},
    {"address_municipality", "Namur", false},
    {"member_of_family", "1", false},
    {"card_number", "592123456732", false},
    {"validity_begin_date", "01.02.2021", false},
    {"validity_end_date", "01.02.2031", false},
    {"national_number", "88031524609", false},
    {"gender", "F", false},
    {"document_type", "01", false},
    {"special_status", "0", false},
    {"duplicata", "01", false},
    {"special_organization", "0", false},
    {"date_and_country_of_protection", "15.03.2022 BE", false},
    {"chip_number", "98538ae5affe24ecdf019348aa6c9c51", true},
};

// Objects the middleware also presents but no reader of identity fields keeps.
constexpr SampleField otherDataObjects[] = {
    {"ATR", "3b9813400aa503010101ad1311", true},
    {"carddata_serialnumber", "61620bca1b7624b3fcbcfebe3958a4ad", true},
    {"carddata_comp_code", "01", true},
};

// These rows become certificate objects that carry only a label and a value. The private key
// object is added separately, under a label that matches none of these.
constexpr SampleField certificates[] = {
    {"Authentication",
     "308200391d4ffce5011b57170663105b5093cf55b7190e915a6b490d5a9fc3eef06553adc7b1fd18ce03a433eb1a0a634ff881bfa1ad8f882bc09140a5",
     true},
    {"Signature",
     "30820039f8ebc60e8ad447118beeec7e388969b17c61f76ae601962e758a54ba33a166db5ab758a5dd4cfa7a6e61f3fb62c76802a97356573b76fb708c",
     true},
    {"CA",
     "30820039d33d16a36b304c73582a7079ce289377879ef8d5f096671df9a7a929846200bb36e185c67e4e0891e4e2589763212e9713cf2c1250eb9e408a",
     true},
    {"Root",
     "308200395eefbfc16ba94890c9c744d560d36e8eeddd99ec37f85dc7f65ba5f4c5c19a53a44bfb2c9cce4850ac22b8780be548403207e240bf4656f5f6",
     true},
};

// Text is copied as it stands. A hex value that does not decode becomes an empty value instead of
// an error, so a typing slip in a table shows up only as an object without content.
CardObject makeObject(ObjectClass objectClass, const SampleField& field) {
    CardObject object;
    object.objectClass = objectClass;
    object.label = field.label;
    object.value = field.hex ? decodeHex(field.value).value_or("") : std::string(field.value);
    return object;
}

// Leaves objectClass at the default that CardObject gives it. Both strings are taken by value and
// moved, so the bytes of a temporary are not copied a second time.
CardObject binaryObject(std::string label, std::string value) {
    CardObject object;
    object.label = std::move(label);
    object.value = std::move(value);
    return object;
}

// The length comes from the array type, so zero bytes inside a hash are kept: a 48-byte digest
// gives a string of exactly 48 characters. A plain pointer would not compile here, as it carries
// no length.
template <std::size_t N>
std::string bytesOf(const unsigned char (&bytes)[N]) {
    return std::string(reinterpret_cast<const char*>(bytes), N);
}

// Appends the objects in a fixed order: identity fields, the two hashes and the photo, the other
// data objects, the remaining files, the certificates, and last the key if there is one.
Card buildSampleCard() {
    Card card;
    for (const auto& field : identityFields) card.objects.push_back(makeObject(ObjectClass::data, field));
    // The hashes come from the embedded arrays, not from the table above, and must stay in step
    // with the photo and basic key file added below, because the identity file binds both by these
    // digests.
    card.objects.push_back(binaryObject("basic_key_hash", bytesOf(sampleBasicKeySha384)));
    card.objects.push_back(binaryObject("photo_hash", bytesOf(samplePhotoSha384)));
    card.objects.push_back(binaryObject("PHOTO_FILE", samplePhoto.text()));
    for (const auto& field : otherDataObjects) card.objects.push_back(makeObject(ObjectClass::data, field));
    // The pairs refer to the embedded files without copying them; text() then gives each object
    // its own string.
    const std::pair<const char*, const EmbeddedFile&> files[] = {
        {"DATA_FILE", sampleIdentityFile},           {"SIGN_DATA_FILE", sampleIdentitySignature},
        {"ADDRESS_FILE", sampleAddressFile},         {"SIGN_ADDRESS_FILE", sampleAddressSignature},
        {"CERT_RN_FILE", sampleRegisterCertificate}, {"BASIC_KEY_FILE", sampleBasicPublicKey},
    };
    for (const auto& [label, file] : files) card.objects.push_back(binaryObject(label, file.text()));
    for (const auto& field : certificates) card.objects.push_back(makeObject(ObjectClass::certificate, field));
    // With a null key the card is still complete except for its private key object, and nothing is
    // reported.
    if (CardKeyPtr key = sampleCardKey()) {
        CardObject cardKey;
        cardKey.objectClass = ObjectClass::privateKey;
        cardKey.label = "Card";
        cardKey.key = std::move(key);
        card.objects.push_back(std::move(cardKey));
    }
    return card;
}

}  // namespace

// The card is built once, on the first call, and concurrent first calls wait for it. The reference
// stays valid until static objects are destroyed at exit, which lets currentCard point at it
// without owning it. currentCard can make that first call while holding the state mutex, so
// nothing in the build may lock that mutex again.
const Card& sampleCard() {
    static const Card card = buildSampleCard();
    return card;
}

}  // namespace quillane::virtualcard
