// Builds proofs as the service answers them, from throwaway keys, written from docs/proof.md and
// not from the verifier, so that a fault in one is not copied into the other.
import crypto from "node:crypto";
import fs from "node:fs";

const FIXTURES = new URL("../fixtures/proof/", import.meta.url);
export const fixture = (name) => fs.readFileSync(new URL(name, FIXTURES));
export const fixtureKey = (name) => crypto.createPrivateKey(fixture(name));

export const ROOT_PEM = fixture("root.pem").toString();
export const OTHER_ROOT_PEM = fixture("other-root.pem").toString();

export const IDENTITY_TAGS = {
  card_number: 0x01, chip_number: 0x02, validity_begin_date: 0x03, validity_end_date: 0x04,
  issuing_municipality: 0x05, national_number: 0x06, surname: 0x07, firstnames: 0x08,
  first_letter_of_third_given_name: 0x09, nationality: 0x0a, location_of_birth: 0x0b,
  date_of_birth: 0x0c, gender: 0x0d, nobility: 0x0e, document_type: 0x0f, special_status: 0x10,
  photo_hash: 0x11, duplicata: 0x12, special_organization: 0x13, member_of_family: 0x14,
  date_and_country_of_protection: 0x15, basic_key_hash: 0x1a,
};
export const ADDRESS_TAGS = { address_street_and_number: 0x01, address_zip: 0x02, address_municipality: 0x03 };
export const ADDRESS_FILE_SIZE = 117;

// The sample holder (text fields; chip_number as hex).
export const HOLDER = {
  card_number: "592123456732",
  chip_number: "98538ae5affe24ecdf019348aa6c9c51",
  validity_begin_date: "01.02.2021",
  validity_end_date: "01.02.2031",
  issuing_municipality: "Liège",
  national_number: "88031524609",
  surname: "Dubois-Lefèvre",
  firstnames: "Émilie Zoë",
  first_letter_of_third_given_name: "M",
  nationality: "Belge",
  location_of_birth: "Namur",
  date_of_birth: "15 MARS 1988",
  gender: "F",
  nobility: "Baronne",
  document_type: "01",
  special_status: "0",
  duplicata: "01",
  special_organization: "0",
  member_of_family: "1",
  date_and_country_of_protection: "15.03.2022 BE",
};
export const ADDRESS = {
  address_street_and_number: "Rue de l'Exemple 42",
  address_zip: "5000",
  address_municipality: "Namur",
};
// Enough of a JPEG for the verifier, which only hashes it.
export const PHOTO = Buffer.concat([
  Buffer.from("ffd8ffe000104a46494600010101004800480000", "hex"),
  Buffer.from("quillane test photo of the sample holder"),
  Buffer.from("ffd9", "hex"),
]);

export function tlv(tag, value) {
  const length = [];
  let n = value.length;
  for (; n >= 0xff; n -= 0xff) length.push(0xff);
  length.push(n);
  return Buffer.concat([Buffer.from([tag, ...length]), value]);
}

const sha = (digest, bytes) => crypto.createHash(digest).update(bytes).digest();
const hexFields = new Set(["chip_number", "photo_hash", "basic_key_hash"]);
const bytesOf = (label, value) =>
  Buffer.isBuffer(value) ? value : hexFields.has(label) ? Buffer.from(value, "hex") : Buffer.from(value, "utf8");

/** The identity file: the holder's fields in tag order, then the photo hash and basic key hash. */
export function identityFile(fields) {
  return Buffer.concat(Object.entries(IDENTITY_TAGS)
    .filter(([label]) => fields[label] !== undefined)
    .map(([label, tag]) => tlv(tag, bytesOf(label, fields[label]))));
}

export function addressFile(fields) {
  const tlvs = Buffer.concat(Object.entries(ADDRESS_TAGS).map(([label, tag]) => tlv(tag, bytesOf(label, fields[label]))));
  return Buffer.concat([tlvs, Buffer.alloc(ADDRESS_FILE_SIZE - tlvs.length)]);
}

/** M: "quillane proof 1", a zero byte, SHA-384(origin, UTF-8), SHA-384(nonce, ASCII). */
export function cardMessage(origin, nonce) {
  return Buffer.concat([Buffer.from("quillane proof 1", "ascii"), Buffer.from([0]),
    sha("sha384", Buffer.from(origin, "utf8")), sha("sha384", Buffer.from(nonce, "ascii"))]);
}

export const newNonce = (bytes = 32) => crypto.randomBytes(bytes).toString("base64url");

export const ecSigner = () => ({ key: fixtureKey("rrn.key"), cert: fixture("rrn.der") });

/**
 * A proof. options: origin, nonce; holder/address fields; photo; photoDigest (of the photo hash);
 * signer {key, cert} (default the fixture national register); identityDigest/addressDigest (RSA
 * only; default the photo digest); basic: false for a card without basic key (applet 1.7), else
 * {publicKey (DER SPKI), key (private, signs M), hashOf (DER whose SHA-384 the identity holds),
 * origin, nonce (what the card signs)}.
 */
export function makeProof(options) {
  const o = { holder: HOLDER, address: ADDRESS, photo: PHOTO, photoDigest: "sha384", ...options };
  const signer = o.signer || ecSigner();
  const basicPublicKey = fixture("basic_key_pub.der");
  const basic = o.basic === false ? null : {
    publicKey: basicPublicKey, key: fixtureKey("basic.key"), hashOf: basicPublicKey,
    origin: o.origin, nonce: o.nonce, ...o.basic,
  };
  const identity = identityFile({
    ...o.holder,
    photo_hash: sha(o.photoDigest, o.photo),
    ...(basic ? { basic_key_hash: sha("sha384", basic.hashOf) } : {}),
  });
  const address = addressFile(o.address);
  const rsa = crypto.createPublicKey(signer.key).asymmetricKeyType === "rsa";
  const sign = (digest, data) => crypto.sign(rsa ? digest : "sha384", data, signer.key);
  const identitySignature = sign(o.identityDigest || o.photoDigest, identity);
  const addressSignature = sign(o.addressDigest || o.identityDigest || o.photoDigest,
    Buffer.concat([address.subarray(0, address.length - trailingZeros(address)), identitySignature]));
  const proof = {
    version: 1,
    origin: o.origin,
    nonce: o.nonce,
    identity: identity.toString("base64"),
    identitySignature: identitySignature.toString("base64"),
    address: address.toString("base64"),
    addressSignature: addressSignature.toString("base64"),
    photo: o.photo.toString("base64"),
    nationalRegisterCertificate: signer.cert.toString("base64"),
  };
  if (basic) {
    proof.basicPublicKey = basic.publicKey.toString("base64");
    proof.cardSignature = crypto.sign("sha384", cardMessage(basic.origin, basic.nonce),
      { key: basic.key, dsaEncoding: "ieee-p1363" }).toString("base64");
  }
  return proof;
}

function trailingZeros(bytes) {
  let n = 0;
  while (n < bytes.length && bytes[bytes.length - 1 - n] === 0) n++;
  return n;
}

/** The whole answer document around a proof: flat fields (here deliberately not the card's). */
export function answerDocument(proof, flat = {}) {
  return { PHOTO_FILE: "", ...flat, eidreader_country: "BE", eidreader_version: "1.0.9", message: "OK", proof, success: true };
}
