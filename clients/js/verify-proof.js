// Checks, on the site's server, the proof that quillane adds to a card read (GET
// /readeid/proof?nonce=N): the national register signed the holder's files, the photo is the one
// they name, and, on cards with a basic key, the card itself answered this site's nonce. The page
// that carried the answer is not trusted: everything returned comes from the verified files.
// The format and every check are described in docs/proof.md. Node only; no dependency.
import crypto from "node:crypto";
import fs from "node:fs";

const ANCHORS_FOLDER = new URL("./trust-anchors/", import.meta.url);

// Far above what any card holds (identity < 1 KiB, photo about 3 KiB, RSA-4096 signature 512
// bytes), low enough that a hostile answer cannot make us hash or parse much.
const MAX_ANSWER_TEXT = 1 << 20;
const REQUIRED = {
  identity: 4096,
  identitySignature: 1024,
  address: 1024,
  addressSignature: 1024,
  photo: 65536,
  nationalRegisterCertificate: 16384,
};
const OPTIONAL = { basicPublicKey: 1024, cardSignature: 1024 };
const MAX_ORIGIN = 2048;

const IDENTITY_TAGS = new Map([
  [0x01, "card_number"], [0x02, "chip_number"], [0x03, "validity_begin_date"],
  [0x04, "validity_end_date"], [0x05, "issuing_municipality"], [0x06, "national_number"],
  [0x07, "surname"], [0x08, "firstnames"], [0x09, "first_letter_of_third_given_name"],
  [0x0a, "nationality"], [0x0b, "location_of_birth"], [0x0c, "date_of_birth"], [0x0d, "gender"],
  [0x0e, "nobility"], [0x0f, "document_type"], [0x10, "special_status"], [0x11, "photo_hash"],
  [0x12, "duplicata"], [0x13, "special_organization"], [0x14, "member_of_family"],
  [0x15, "date_and_country_of_protection"], [0x1a, "basic_key_hash"],
]);
const ADDRESS_TAGS = new Map([
  [0x01, "address_street_and_number"], [0x02, "address_zip"], [0x03, "address_municipality"],
]);
const RAW_FIELDS = new Set(["chip_number", "photo_hash", "basic_key_hash"]);
const TAG_PHOTO_HASH = 0x11;
const TAG_BASIC_KEY_HASH = 0x1a;

// The photo hash's length names the digest of an RSA card's signatures. Cards with a SHA-1 photo
// hash whose files were signed again later (a new address) carry SHA-256 signatures.
const DIGEST_OF_LENGTH = { 20: "sha1", 32: "sha256", 48: "sha384" };
const RSA_DIGESTS = { 20: ["sha1", "sha256"], 32: ["sha256"], 48: ["sha384"] };

const CARD_MESSAGE_PREFIX = Buffer.from("quillane proof 1\0", "ascii");

const utf8 = new TextDecoder("utf-8"); // bytes that are not UTF-8 become U+FFFD, as in the document

class Refusal {
  constructor(reason, detail) {
    this.reason = reason;
    this.detail = detail;
  }
}
const refuse = (reason, detail) => {
  throw new Refusal(reason, detail);
};

/**
 * verifyProof(answer, {origin, nonce, trustAnchors, now}) -> {ok: true, holder, cardPresence}
 * or {ok: false, reason, detail}. Bad answers never throw; bad options (the caller's own
 * mistakes) throw a TypeError.
 */
export function verifyProof(answer, options) {
  const expected = readOptions(options);
  try {
    return check(answer, expected);
  } catch (e) {
    if (e instanceof Refusal) {
      return { ok: false, reason: e.reason, detail: e.detail };
    }
    // A fault of ours on some input we did not foresee: still a refusal, never a pass.
    return { ok: false, reason: "malformed-proof", detail: `unexpected: ${e && e.message}` };
  }
}

function readOptions(options) {
  if (options === null || typeof options !== "object") {
    throw new TypeError("verifyProof: options {origin, nonce} are required");
  }
  const { origin, nonce, trustAnchors, now } = options;
  if (typeof origin !== "string" || origin.length > MAX_ORIGIN) {
    throw new TypeError("verifyProof: origin must be the site's origin as a string (\"\" for none)");
  }
  if (!isNonce(nonce)) {
    throw new TypeError("verifyProof: nonce must be base64url without padding, 16 to 64 bytes");
  }
  let at = now === undefined ? new Date() : now;
  if (!(at instanceof Date) || Number.isNaN(at.getTime())) {
    throw new TypeError("verifyProof: now must be a valid Date");
  }
  const anchors = trustAnchors === undefined ? defaultAnchors() : parseAnchors(trustAnchors);
  return { origin, nonce, anchors, now: at.getTime() };
}

function isNonce(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]{22,86}$/.test(text)) return false;
  const bytes = Buffer.from(text, "base64url");
  // The round trip refuses a length of 1 modulo 4 and stray low bits in the last character.
  return bytes.length >= 16 && bytes.length <= 64 && bytes.toString("base64url") === text;
}

let defaults = null;
function defaultAnchors() {
  if (!defaults) {
    const names = fs.readdirSync(ANCHORS_FOLDER).filter((n) => /\.(pem|der|crt)$/.test(n)).sort();
    defaults = parseAnchors(names.map((n) => fs.readFileSync(new URL(n, ANCHORS_FOLDER))));
    if (defaults.length === 0) throw new Error(`verifyProof: no certificate in ${ANCHORS_FOLDER}`);
  }
  return defaults;
}

function parseAnchors(list) {
  if (!Array.isArray(list)) {
    throw new TypeError("verifyProof: trustAnchors must be an array of certificates (DER or PEM)");
  }
  const out = [];
  for (const item of list) {
    try {
      if (typeof item === "string" || isPemBytes(item)) {
        const text = typeof item === "string" ? item : Buffer.from(item).toString("latin1");
        const blocks = text.match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g);
        if (!blocks) throw new Error("no PEM certificate");
        for (const block of blocks) out.push(new crypto.X509Certificate(block));
      } else if (item instanceof Uint8Array) {
        out.push(new crypto.X509Certificate(Buffer.from(item)));
      } else {
        throw new Error("neither a string nor bytes");
      }
    } catch (e) {
      throw new TypeError(`verifyProof: a trust anchor is not a certificate (${e.message})`);
    }
  }
  return out;
}

function isPemBytes(item) {
  return item instanceof Uint8Array && Buffer.from(item.subarray(0, 64)).toString("latin1").includes("-----BEGIN");
}

function check(answer, expected) {
  const proof = readProof(answer);
  const { origin, nonce, files } = readShape(proof);
  if (origin !== expected.origin) refuse("origin-mismatch", `proof for ${JSON.stringify(origin)}`);
  if (nonce !== expected.nonce) refuse("nonce-mismatch");

  const signer = trustedSigner(files.nationalRegisterCertificate, expected);

  // RSA signatures name their digest through the photo hash, so look into the identity first;
  // its strict reading waits until the signature says the bytes are the card's.
  const scanned = parseTlvs(files.identity, IDENTITY_TAGS);
  const digests = signatureDigests(signer, scanned);
  if (!verifiesWithAny(signer, digests, files.identity, files.identitySignature)) {
    refuse("identity-signature-invalid");
  }
  const addressSigned = Buffer.concat([withoutPadding(files.address), files.identitySignature]);
  if (!verifiesWithAny(signer, digests, addressSigned, files.addressSignature)) {
    refuse("address-signature-invalid");
  }
  if (!scanned) refuse("malformed-proof", "identity file: not a sequence of TLVs");
  const address = parseTlvs(files.address, ADDRESS_TAGS);
  if (!address) refuse("malformed-proof", "address file: not a sequence of TLVs");

  const photoHash = scanned.get(TAG_PHOTO_HASH);
  const photoDigest = photoHash && DIGEST_OF_LENGTH[photoHash.length];
  if (!photoDigest || !sha(photoDigest, files.photo).equals(photoHash)) refuse("photo-hash-mismatch");

  const cardPresence = checkCard(files, scanned.get(TAG_BASIC_KEY_HASH), expected);

  const holder = {};
  for (const [tags, fields] of [[IDENTITY_TAGS, scanned], [ADDRESS_TAGS, address]]) {
    for (const [tag, label] of tags) {
      const value = fields.get(tag);
      if (!value || value.length === 0) continue; // as in the document: absent, never empty
      holder[label] = RAW_FIELDS.has(label) ? value.toString("hex") : utf8.decode(value);
    }
  }
  holder.PHOTO_FILE = files.photo.toString("base64");
  return { ok: true, holder, cardPresence };
}

function readProof(answer) {
  let value = answer;
  if (typeof value === "string") {
    if (value.length > MAX_ANSWER_TEXT) refuse("malformed-proof", "answer text too long");
    try {
      value = JSON.parse(value);
    } catch {
      refuse("malformed-proof", "answer text is not JSON");
    }
  }
  if (!isPlainObject(value)) refuse("malformed-proof", "answer is not an object");
  if (Object.hasOwn(value, "proof")) {
    if (!isPlainObject(value.proof)) refuse("malformed-proof", "proof is not an object");
    return value.proof;
  }
  // Every answer document has "success"; a proof never has.
  if (!Object.hasOwn(value, "success")) return value;
  refuse("no-proof", value.success === false ? "the read failed" : "the answer holds no proof");
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function readShape(proof) {
  if (!Object.hasOwn(proof, "version")) refuse("malformed-proof", "no version");
  if (proof.version !== 1) refuse("version-unsupported", `version ${JSON.stringify(proof.version)}`);
  const { origin, nonce } = proof;
  if (typeof origin !== "string") refuse("malformed-proof", "origin is not a string");
  if (typeof nonce !== "string") refuse("malformed-proof", "nonce is not a string");
  const files = {};
  for (const [name, max] of Object.entries(REQUIRED)) {
    if (!Object.hasOwn(proof, name)) refuse("malformed-proof", `no ${name}`);
    files[name] = base64Member(proof, name, max);
  }
  for (const [name, max] of Object.entries(OPTIONAL)) {
    if (Object.hasOwn(proof, name) && proof[name] !== null) files[name] = base64Member(proof, name, max);
  }
  if (files.cardSignature && !files.basicPublicKey) {
    refuse("malformed-proof", "cardSignature without basicPublicKey");
  }
  return { origin, nonce, files };
}

function base64Member(proof, name, max) {
  const text = proof[name];
  const bad = (why) => refuse("malformed-proof", `${name}: ${why}`);
  if (typeof text !== "string") bad("not a string");
  if (text.length === 0) bad("empty");
  if (text.length > Math.ceil(max / 3) * 4) bad(`longer than ${max} bytes`);
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]+={0,2}$/.test(text)) bad("not padded base64");
  const bytes = Buffer.from(text, "base64");
  if (bytes.toString("base64") !== text) bad("not canonical base64");
  return bytes;
}

// The national register's certificate is issued directly by a root, as on every Belgian card;
// a CA certificate issued by the same root is no signer of citizens' files.
function trustedSigner(der, expected) {
  let cert;
  try {
    cert = new crypto.X509Certificate(der);
  } catch {
    refuse("malformed-proof", "nationalRegisterCertificate is not an X.509 certificate");
  }
  if (cert.ca) refuse("certificate-untrusted", "the signer's certificate is a CA's");
  const issuers = expected.anchors.filter((anchor) => {
    try {
      return cert.checkIssued(anchor) && cert.verify(anchor.publicKey);
    } catch {
      return false;
    }
  });
  if (issuers.length === 0) refuse("certificate-untrusted", `issuer ${cert.issuer.replace(/\n/g, ", ")}`);
  if (!validAt(cert, expected.now)) refuse("certificate-not-valid-now", "national register certificate");
  // A root may be present twice, renewed with the same key: one valid copy is enough.
  if (!issuers.some((anchor) => validAt(anchor, expected.now))) {
    refuse("certificate-not-valid-now", "trust anchor");
  }
  return cert.publicKey;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
// X509Certificate gives its dates as OpenSSL prints them: "Jun  3 10:01:31 2040 GMT".
function certTime(text) {
  const m = /^([A-Z][a-z]{2}) +(\d{1,2}) (\d{2}):(\d{2}):(\d{2})(?:\.\d+)? (\d{4}) GMT$/.exec(text);
  const month = m ? MONTHS.indexOf(m[1]) : -1;
  if (month < 0) return NaN;
  return Date.UTC(+m[6], month, +m[2], +m[3], +m[4], +m[5]);
}

function validAt(cert, now) {
  const from = certTime(cert.validFrom);
  const to = certTime(cert.validTo);
  return from <= now && now <= to + 999; // validTo names its last valid second
}

function signatureDigests(key, identityTlvs) {
  if (key.asymmetricKeyType === "ec") return ["sha384"]; // applet 1.8: ECDSA, DER signatures
  if (key.asymmetricKeyType === "rsa") {
    const photoHash = identityTlvs && identityTlvs.get(TAG_PHOTO_HASH);
    return (photoHash && RSA_DIGESTS[photoHash.length]) || [];
  }
  return [];
}

function verifiesWithAny(key, digests, data, signature) {
  return digests.some((digest) => {
    try {
      return crypto.verify(digest, data, key, signature);
    } catch {
      return false;
    }
  });
}

function checkCard(files, basicKeyHash, expected) {
  if (!files.cardSignature) {
    // A card that has a basic key can always sign: a proof without its signature may come from
    // a copy of the card's files, not from the card.
    if (basicKeyHash) refuse("card-signature-missing");
    return "not proven";
  }
  if (!basicKeyHash || !sha("sha384", files.basicPublicKey).equals(basicKeyHash)) {
    refuse("basic-key-hash-mismatch");
  }
  let key;
  try {
    key = crypto.createPublicKey({ key: files.basicPublicKey, format: "der", type: "spki" });
  } catch {
    refuse("card-signature-invalid", "basicPublicKey is not a public key");
  }
  if (key.asymmetricKeyType !== "ec") refuse("card-signature-invalid", "basicPublicKey is not EC");
  const message = cardMessage(expected.origin, expected.nonce);
  let good = false;
  try {
    good = crypto.verify("sha384", message, { key, dsaEncoding: "ieee-p1363" }, files.cardSignature);
  } catch {
    good = false;
  }
  if (!good) refuse("card-signature-invalid");
  return "proven";
}

// What the card's basic key signs (its SHA-384, as the card's 48-byte challenge): the site's
// origin and nonce as this server expects them, so a signature made for another site or another
// nonce cannot be replayed here.
function cardMessage(origin, nonce) {
  return Buffer.concat([
    CARD_MESSAGE_PREFIX,
    sha("sha384", Buffer.from(origin, "utf8")),
    sha("sha384", Buffer.from(nonce, "ascii")),
  ]);
}

function sha(digest, bytes) {
  return crypto.createHash(digest).update(bytes).digest();
}

// The card's address file is zero-padded to a fixed size; its signature covers only the TLVs.
function withoutPadding(bytes) {
  let end = bytes.length;
  while (end > 0 && bytes[end - 1] === 0) end--;
  return bytes.subarray(0, end);
}

// One tag byte; the length as bytes of 0xFF adding up, ended by a byte below 0xFF; the value.
// Unknown tags (0x00, the file's version, among them) are skipped; zero bytes that end the file
// are padding. Returns null for a truncated file or a known tag given twice.
function parseTlvs(bytes, known) {
  const end = withoutPadding(bytes).length;
  const out = new Map();
  let i = 0;
  while (i < end) {
    const tag = bytes[i++];
    let length = 0;
    for (;;) {
      if (i >= bytes.length) return null;
      const b = bytes[i++];
      length += b;
      if (b !== 0xff) break;
    }
    if (length > bytes.length - i) return null;
    if (known.has(tag)) {
      if (out.has(tag)) return null;
      out.set(tag, bytes.subarray(i, i + length));
    }
    i += length;
  }
  return out;
}
