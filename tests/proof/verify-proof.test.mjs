// The site server's proof verifier (clients/js/verify-proof.js) on proofs made here from the
// throwaway keys of tests/fixtures/proof: genuine ones pass with the card's own fields, every
// tampering is refused with its reason, and no input makes it throw.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { verifyProof } from "../../clients/js/verify-proof.js";
import {
  ADDRESS, HOLDER, OTHER_ROOT_PEM, PHOTO, ROOT_PEM, answerDocument, cardMessage, ecSigner, fixture,
  fixtureKey, identityFile, makeProof, newNonce, tlv,
} from "./proof-maker.mjs";

const ORIGIN = "https://portal.example.be";
const NOW = new Date("2030-06-01T12:00:00Z"); // inside the fixtures' validity
const sha = (digest, bytes) => crypto.createHash(digest).update(bytes).digest();

function verify(answer, nonce, options = {}) {
  return verifyProof(answer, { origin: ORIGIN, nonce, trustAnchors: [ROOT_PEM], now: NOW, ...options });
}
const reasonOf = (result) => (result.ok ? "ok" : result.reason);
const freshKey = () => crypto.generateKeyPairSync("ec", { namedCurve: "secp384r1" });
const b64 = (bytes) => bytes.toString("base64");
const unb64 = (text) => Buffer.from(text, "base64");

// The holder as the verifier must report her: every field, hashes in hex, the photo in base64.
function expectedHolder(photoDigest = "sha384", withBasicKey = true) {
  return {
    ...HOLDER,
    photo_hash: sha(photoDigest, PHOTO).toString("hex"),
    ...(withBasicKey ? { basic_key_hash: sha("sha384", fixture("basic_key_pub.der")).toString("hex") } : {}),
    ...ADDRESS,
    PHOTO_FILE: b64(PHOTO),
  };
}

describe("a genuine applet-1.8 proof", () => {
  const nonce = newNonce();
  const proof = makeProof({ origin: ORIGIN, nonce });

  it("passes with the card's fields and the card proven present", () => {
    assert.deepEqual(verify(proof, nonce), { ok: true, holder: expectedHolder(), cardPresence: "proven" });
  });

  it("reads the same from the whole document, its JSON text, or the proof alone", () => {
    const doc = answerDocument(proof);
    for (const answer of [proof, doc, JSON.stringify(doc), JSON.stringify(proof)]) {
      assert.equal(reasonOf(verify(answer, nonce)), "ok");
    }
  });

  it("takes the holder from the signed files, never from the document's flat fields", () => {
    const doc = answerDocument(proof, { surname: "Mallory", national_number: "00000000000", PHOTO_FILE: "AAAA" });
    const result = verify(doc, nonce);
    assert.equal(result.holder.surname, "Dubois-Lefèvre");
    assert.equal(result.holder.national_number, "88031524609");
    assert.equal(result.holder.PHOTO_FILE, b64(PHOTO));
  });

  it("accepts the anchors as DER, Uint8Array, PEM text and a PEM bundle", () => {
    const der = fixture("root.der");
    for (const anchors of [[der], [new Uint8Array(der)], [ROOT_PEM], [OTHER_ROOT_PEM + ROOT_PEM],
      [fixture("other-root.der"), Buffer.from(ROOT_PEM)]]) {
      assert.equal(reasonOf(verify(proof, nonce, { trustAnchors: anchors })), "ok");
    }
  });

  it("passes for a caller without an origin when the proof has none", () => {
    const bare = makeProof({ origin: "", nonce });
    assert.equal(reasonOf(verify(bare, nonce, { origin: "" })), "ok");
    assert.equal(reasonOf(verify(bare, nonce)), "origin-mismatch");
  });
});

describe("tampered proofs are refused with their reason", () => {
  const nonce = newNonce();
  const genuine = makeProof({ origin: ORIGIN, nonce });
  // Another card signed by the same national register: her files are genuine, but not this card's.
  const otherCard = makeProof({
    origin: ORIGIN, nonce, photo: Buffer.concat([PHOTO, Buffer.from("other")]),
    holder: { ...HOLDER, surname: "Janssens", national_number: "90010112345" },
    address: { ...ADDRESS, address_street_and_number: "Avenue Louise 1", address_zip: "1050", address_municipality: "Ixelles" },
  });
  const forged = freshKey();
  const flipped = unb64(genuine.identity);
  flipped[flipped.indexOf(Buffer.from("Dubois")) + 1] ^= 0x01;

  const cases = [
    ["a byte of the identity flipped", { identity: b64(flipped) }, "identity-signature-invalid"],
    ["an identity signature by another key",
      { identitySignature: b64(crypto.sign("sha384", unb64(genuine.identity), forged.privateKey)) },
      "identity-signature-invalid"],
    ["the address of another card", { address: otherCard.address, addressSignature: otherCard.addressSignature },
      "address-signature-invalid"],
    ["the address signature of another card", { addressSignature: otherCard.addressSignature },
      "address-signature-invalid"],
    ["the photo of another card", { photo: otherCard.photo }, "photo-hash-mismatch"],
    ["another basic key, signing correctly", (() => {
      const card = freshKey();
      return {
        basicPublicKey: b64(card.publicKey.export({ format: "der", type: "spki" })),
        cardSignature: b64(crypto.sign("sha384", cardMessage(ORIGIN, nonce), { key: card.privateKey, dsaEncoding: "ieee-p1363" })),
      };
    })(), "basic-key-hash-mismatch"],
    ["a card signature over another nonce", { cardSignature: makeProof({ origin: ORIGIN, nonce, basic: { nonce: newNonce() } }).cardSignature },
      "card-signature-invalid"],
    ["a card signature over another origin", { cardSignature: makeProof({ origin: ORIGIN, nonce, basic: { origin: "https://evil.example" } }).cardSignature },
      "card-signature-invalid"],
    ["a card signature by a forged card key", { cardSignature: makeProof({ origin: ORIGIN, nonce, basic: { key: forged.privateKey } }).cardSignature },
      "card-signature-invalid"],
    ["the card signature's length cut", { cardSignature: b64(unb64(genuine.cardSignature).subarray(0, 95)) }, "card-signature-invalid"],
    ["a card signature without the basic key hash in the identity (old card's files, new key)",
      { ...(({ identity, identitySignature, address, addressSignature }) => ({ identity, identitySignature, address, addressSignature }))(
        makeProof({ origin: ORIGIN, nonce, basic: false })) },
      "basic-key-hash-mismatch"],
    ["the card signature left out while the identity names a basic key", { cardSignature: undefined, basicPublicKey: undefined },
      "card-signature-missing"],
    ["the national register certificate from another root (same key, same name)",
      { nationalRegisterCertificate: b64(fixture("rrn-other-root.der")) }, "certificate-untrusted"],
    ["files signed by the root itself, its certificate as the signer's", (() => {
      const root = { key: fixtureKey("root.key"), cert: fixture("root.der") };
      return makeProof({ origin: ORIGIN, nonce, signer: root });
    })(), "certificate-untrusted"],
    ["the proof made for another site", { origin: "https://evil.example" }, "origin-mismatch"],
    ["the proof made for another nonce", { nonce: newNonce() }, "nonce-mismatch"],
  ];
  for (const [name, change, reason] of cases) {
    it(`${name}: ${reason}`, () => {
      const proof = { ...genuine, ...change };
      for (const [k, v] of Object.entries(proof)) if (v === undefined) delete proof[k];
      assert.equal(reasonOf(verify(proof, nonce)), reason);
    });
  }

  it("the genuine proof these are made from passes", () => {
    assert.equal(reasonOf(verify(genuine, nonce)), "ok");
  });

  it("a proof checked against the site's other root, or the default Belgian roots: certificate-untrusted", () => {
    assert.equal(reasonOf(verify(genuine, nonce, { trustAnchors: [OTHER_ROOT_PEM] })), "certificate-untrusted");
    assert.equal(reasonOf(verify(genuine, nonce, { trustAnchors: undefined })), "certificate-untrusted");
  });

  it("outside the certificates' validity: certificate-not-valid-now", () => {
    for (const now of [new Date("2127-01-01T00:00:00Z"), new Date("2020-01-01T00:00:00Z")]) {
      assert.equal(reasonOf(verify(genuine, nonce, { now })), "certificate-not-valid-now", now.toISOString());
    }
  });
});

describe("cards without a card signature", () => {
  const nonce = newNonce();

  it("applet 1.7 (no basic key, no hash of one): passes, presence not proven", () => {
    const proof = makeProof({ origin: ORIGIN, nonce, basic: false });
    assert.deepEqual(verify(proof, nonce), { ok: true, holder: expectedHolder("sha384", false), cardPresence: "not proven" });
  });

  it("a basic key sent without its card signature is as if none were sent", () => {
    const proof = makeProof({ origin: ORIGIN, nonce });
    delete proof.cardSignature;
    assert.equal(reasonOf(verify(proof, nonce)), "card-signature-missing");
    const old = makeProof({ origin: ORIGIN, nonce, basic: false });
    assert.equal(verify({ ...old, basicPublicKey: proof.basicPublicKey }, nonce).cardPresence, "not proven");
  });
});

describe("the identity and address files as the card holds them", () => {
  const nonce = newNonce();
  const signer = ecSigner();
  // Files as the card could hold them, signed as the card's are, with the proof's other members.
  function signedFiles(identity, address) {
    const identitySignature = crypto.sign("sha384", identity, signer.key);
    let end = address.length;
    while (end > 0 && address[end - 1] === 0) end--;
    const addressSignature = crypto.sign("sha384", Buffer.concat([address.subarray(0, end), identitySignature]), signer.key);
    return {
      ...makeProof({ origin: ORIGIN, nonce, basic: false }),
      identity: b64(identity), identitySignature: b64(identitySignature),
      address: b64(address), addressSignature: b64(addressSignature),
    };
  }
  const photoHash = tlv(0x11, sha("sha384", PHOTO));
  const address = Buffer.from(makeProof({ origin: ORIGIN, nonce, basic: false }).address, "base64");

  it("skips the version tag and unknown tags, reads long lengths, leaves empty fields out", () => {
    const long255 = "A".repeat(255); // length bytes FF 00
    const long300 = "é".repeat(150); // 300 bytes: FF 2D
    const identity = Buffer.concat([
      tlv(0x00, Buffer.from([0x01])), tlv(0x07, Buffer.from(long255)), tlv(0x08, Buffer.from(long300)),
      tlv(0x0e, Buffer.alloc(0)), tlv(0x19, Buffer.from("unknown")), tlv(0x06, Buffer.from("88031524609")),
      photoHash, Buffer.alloc(5), // zero padding after the last TLV
    ]);
    const result = verify(signedFiles(identity, address), nonce);
    assert.equal(reasonOf(result), "ok");
    assert.deepEqual(result.holder, {
      national_number: "88031524609", surname: long255, firstnames: long300,
      photo_hash: sha("sha384", PHOTO).toString("hex"), ...ADDRESS, PHOTO_FILE: b64(PHOTO),
    });
  });

  it("the address signature covers the address up to its padding: a longer or shorter cut fails", () => {
    let end = address.length;
    while (address[end - 1] === 0) end--;
    const identity = identityFile({ ...HOLDER, photo_hash: sha("sha384", PHOTO) });
    const good = signedFiles(identity, address);
    for (const cut of [end - 1, end + 1, address.length]) {
      const sig = crypto.sign("sha384", Buffer.concat([address.subarray(0, cut), unb64(good.identitySignature)]), signer.key);
      assert.equal(reasonOf(verify({ ...good, addressSignature: b64(sig) }, nonce)), "address-signature-invalid", `cut at ${cut}`);
    }
  });

  it("text that is not UTF-8 arrives as U+FFFD, as in the document", () => {
    const identity = Buffer.concat([tlv(0x07, Buffer.from([0x44, 0xff, 0x45])), photoHash]);
    assert.equal(verify(signedFiles(identity, address), nonce).holder.surname, "D\ufffdE");
  });

  const malformed = [
    ["a length running past the end", Buffer.concat([photoHash, Buffer.from([0x07, 0x20, 0x41])])],
    ["a length of 0xFF bytes never ended", Buffer.concat([photoHash, Buffer.from([0x07, 0xff, 0xff])])],
    ["a known tag twice", Buffer.concat([tlv(0x07, Buffer.from("A")), photoHash, tlv(0x07, Buffer.from("B"))])],
  ];
  for (const [name, identity] of malformed) {
    it(`a signed identity file with ${name}: malformed-proof`, () => {
      assert.equal(reasonOf(verify(signedFiles(identity, address), nonce)), "malformed-proof");
    });
  }

  it("a signed identity file without a photo hash, or one of no known length: photo-hash-mismatch", () => {
    for (const hash of [Buffer.alloc(0), sha("sha384", PHOTO).subarray(0, 40)]) {
      const identity = Buffer.concat([tlv(0x07, Buffer.from("Dubois")), ...(hash.length ? [tlv(0x11, hash)] : [])]);
      assert.equal(reasonOf(verify(signedFiles(identity, address), nonce)), "photo-hash-mismatch");
    }
  });
});

describe("certificates made at test time", () => {
  let dir;
  const nonce = newNonce();
  const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  const fx = (name) => fileURLToPath(new URL(`../fixtures/proof/${name}`, import.meta.url));
  const read = (name) => fs.readFileSync(path.join(dir, name));

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillane-proof-"));
    fs.writeFileSync(path.join(dir, "leaf.ext"), "keyUsage=critical,digitalSignature,nonRepudiation\n");
    const issue = (key, out, days) => {
      openssl("req", "-new", "-key", key, "-subj", "/C=BE/O=Throwaway National Register/CN=RRN", "-out", `${out}.csr`);
      openssl("x509", "-req", "-in", `${out}.csr`, "-CA", fx("root.pem"), "-CAkey", fx("root.key"),
        "-set_serial", "0x" + crypto.randomBytes(8).toString("hex"), "-sha256", "-days", String(days),
        "-extfile", "leaf.ext", "-outform", "DER", "-out", `${out}.der`);
    };
    // An older card's national register: RSA, PKCS#1 v1.5 signatures.
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa.key");
    issue("rsa.key", "rsa-rrn", 36500);
    // The fixture's national register key, certified for one day only.
    issue(fx("rrn.key"), "short-rrn", 1);
    // The fixture root renewed with the same key and name, valid one day only.
    openssl("req", "-new", "-x509", "-key", fx("root.key"), "-sha384", "-days", "1",
      "-subj", "/C=BE/CN=Throwaway quillane Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
      "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-outform", "DER", "-out", "short-root.der");
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const rsa = () => ({ key: crypto.createPrivateKey(read("rsa.key")), cert: read("rsa-rrn.der") });
  const rsaCases = [
    // photo hash digest, identity signature digest, address signature digest, verdict
    ["SHA-256 photo hash, SHA-256 signatures", "sha256", "sha256", "sha256", "ok"],
    ["SHA-1 photo hash, SHA-1 signatures", "sha1", "sha1", "sha1", "ok"],
    ["SHA-1 photo hash, both re-signed with SHA-256", "sha1", "sha256", "sha256", "ok"],
    ["SHA-1 photo hash, the address alone re-signed with SHA-256", "sha1", "sha1", "sha256", "ok"],
    ["SHA-384 photo hash, SHA-384 signatures", "sha384", "sha384", "sha384", "ok"],
    ["SHA-256 photo hash signed with SHA-1", "sha256", "sha1", "sha1", "identity-signature-invalid"],
    ["SHA-384 photo hash signed with SHA-256", "sha384", "sha256", "sha256", "identity-signature-invalid"],
    ["SHA-256 photo hash, address signed with SHA-1", "sha256", "sha256", "sha1", "address-signature-invalid"],
  ];
  for (const [name, photoDigest, identityDigest, addressDigest, verdict] of rsaCases) {
    it(`RSA card, ${name}: ${verdict}`, () => {
      const proof = makeProof({ origin: ORIGIN, nonce, basic: false, signer: rsa(), photoDigest, identityDigest, addressDigest });
      const result = verify(proof, nonce);
      assert.equal(reasonOf(result), verdict);
      if (result.ok) {
        assert.deepEqual(result.holder, expectedHolder(photoDigest, false));
        assert.equal(result.cardPresence, "not proven");
      }
    });
  }

  it("an RSA card's photo of another card: photo-hash-mismatch", () => {
    const proof = makeProof({ origin: ORIGIN, nonce, basic: false, signer: rsa(), photoDigest: "sha1", identityDigest: "sha256" });
    assert.equal(reasonOf(verify({ ...proof, photo: b64(Buffer.from("another photo")) }, nonce)), "photo-hash-mismatch");
  });

  it("validity: the signer's certificate and one issuing anchor must both be valid now", () => {
    const soon = new Date(Date.now() + 3600e3);
    const later = new Date(Date.now() + 3 * 86400e3);
    const shortRrn = makeProof({ origin: ORIGIN, nonce, signer: { key: fixtureKey("rrn.key"), cert: read("short-rrn.der") } });
    const genuine = makeProof({ origin: ORIGIN, nonce });
    const shortRoot = read("short-root.der");
    const table = [
      [shortRrn, [ROOT_PEM], soon, "ok"],
      [shortRrn, [ROOT_PEM], later, "certificate-not-valid-now"],
      [genuine, [shortRoot], soon, "ok"],
      [genuine, [shortRoot], later, "certificate-not-valid-now"],
      [genuine, [shortRoot, ROOT_PEM], later, "ok"], // the root renewed: one valid copy is enough
    ];
    for (const [proof, trustAnchors, now, verdict] of table) {
      assert.equal(reasonOf(verify(proof, nonce, { trustAnchors, now })), verdict);
    }
  });
});

describe("malformed answers are refused, never thrown", () => {
  const nonce = newNonce();
  const genuine = makeProof({ origin: ORIGIN, nonce });
  assert.match(genuine.photo, /=$/); // for the case of padding left out
  const without = (name) => Object.fromEntries(Object.entries(genuine).filter(([k]) => k !== name));
  const cases = [
    ["a number", 42, "malformed-proof"],
    ["null", null, "malformed-proof"],
    ["undefined", undefined, "malformed-proof"],
    ["an array", [genuine], "malformed-proof"],
    ["text that is not JSON", "{\"proof\":", "malformed-proof"],
    ["JSON text over a mebibyte", JSON.stringify({ ...genuine, padding: "x".repeat(1 << 20) }), "malformed-proof"],
    ["a proof member that is text", { success: true, proof: JSON.stringify(genuine) }, "malformed-proof"],
    ["a failed read's document", { eidreader_version: "1.0.9", success: false, message: "No card" }, "no-proof"],
    ["a document without proof", (({ proof, ...rest }) => rest)(answerDocument(genuine)), "no-proof"],
    ["an empty object", {}, "malformed-proof"],
    ["no version", without("version"), "malformed-proof"],
    ["version 2", { ...genuine, version: 2 }, "version-unsupported"],
    ["version \"1\"", { ...genuine, version: "1" }, "version-unsupported"],
    ["an origin that is not text", { ...genuine, origin: null }, "malformed-proof"],
    ["a nonce that is not text", { ...genuine, nonce: 7 }, "malformed-proof"],
    ["base64 with a character outside the alphabet", { ...genuine, photo: "ab$d" }, "malformed-proof"],
    ["base64 without its padding", { ...genuine, photo: genuine.photo.replace(/=+$/, "") }, "malformed-proof"],
    ["base64url in place of base64", { ...genuine, photo: b64(Buffer.from([0xfb, 0xff, 0xfe])).replace("+", "-").replace("/", "_") }, "malformed-proof"],
    ["base64 with stray low bits", { ...genuine, photo: "QR==" }, "malformed-proof"],
    ["base64 broken by a line feed", { ...genuine, photo: genuine.photo.slice(0, 8) + "\n" + genuine.photo.slice(8) }, "malformed-proof"],
    ["an empty member", { ...genuine, address: "" }, "malformed-proof"],
    ["a member that is not text", { ...genuine, identity: [1, 2, 3] }, "malformed-proof"],
    ["a photo of 70000 bytes", { ...genuine, photo: b64(Buffer.alloc(70000, 1)) }, "malformed-proof"],
    ["a card signature without the basic key", without("basicPublicKey"), "malformed-proof"],
    ["a certificate that is not X.509", { ...genuine, nationalRegisterCertificate: b64(Buffer.from("not a certificate")) }, "malformed-proof"],
    ...["identity", "identitySignature", "address", "addressSignature", "photo", "nationalRegisterCertificate"]
      .map((name) => [`no ${name}`, without(name), "malformed-proof"]),
    ["a basic key that is not a key (its hash in the identity)", makeProof({
      origin: ORIGIN, nonce, basic: { publicKey: Buffer.from("not a key"), hashOf: Buffer.from("not a key") },
    }), "card-signature-invalid"],
  ];
  for (const [name, answer, reason] of cases) {
    it(`${name}: ${reason}`, () => {
      const result = verify(answer, nonce);
      assert.equal(reasonOf(result), reason);
      assert.equal(typeof result.detail === "string" || result.detail === undefined, true);
    });
  }

  it("every one-bit change of the proof's JSON text is refused, never thrown", () => {
    const text = JSON.stringify(genuine);
    for (let i = 0; i < text.length; i++) {
      const bytes = Buffer.from(text, "latin1");
      bytes[i] ^= 0x01;
      const result = verify(bytes.toString("latin1"), nonce);
      assert.equal(result.ok, false, `accepted with ${JSON.stringify(text[i])} at ${i} changed`);
    }
  });
});

describe("the caller's own mistakes throw a TypeError", () => {
  const nonce = newNonce();
  const proof = makeProof({ origin: ORIGIN, nonce });
  const cases = [
    ["no options", undefined],
    ["no nonce", { origin: ORIGIN }],
    ["a nonce of 15 bytes", { origin: ORIGIN, nonce: newNonce(15) }],
    ["a nonce of 65 bytes", { origin: ORIGIN, nonce: newNonce(65) }],
    ["a nonce with padding", { origin: ORIGIN, nonce: crypto.randomBytes(16).toString("base64") }],
    ["a nonce in base64 with + or /", { origin: ORIGIN, nonce: "+/" + newNonce(30).slice(2) }],
    ["no origin", { nonce }],
    ["an invalid date", { origin: ORIGIN, nonce, now: new Date("no date") }],
    ["a date as text", { origin: ORIGIN, nonce, now: "2030-01-01" }],
    ["anchors that are not a list", { origin: ORIGIN, nonce, trustAnchors: ROOT_PEM }],
    ["an anchor that is not a certificate", { origin: ORIGIN, nonce, trustAnchors: [Buffer.from("junk")] }],
  ];
  for (const [name, options] of cases) {
    it(name, () => assert.throws(() => verifyProof(proof, options), TypeError));
  }

  it("nonces of 16 and 64 bytes are taken", () => {
    for (const n of [newNonce(16), newNonce(64)]) {
      const p = makeProof({ origin: ORIGIN, nonce: n });
      assert.equal(reasonOf(verifyProof(p, { origin: ORIGIN, nonce: n, trustAnchors: [ROOT_PEM], now: NOW })), "ok");
    }
  });
});

describe("the default trust anchors", () => {
  const folder = new URL("../../clients/js/trust-anchors/", import.meta.url);
  const certs = fs.readdirSync(folder).filter((n) => n.endsWith(".pem"))
    .map((n) => new crypto.X509Certificate(fs.readFileSync(new URL(n, folder))));

  it("are the Belgian roots only, no test root among them", () => {
    assert.ok(certs.length >= 1);
    const testRoots = [fixture("root.der"), fixture("other-root.der")].map((d) => new crypto.X509Certificate(d).fingerprint256);
    for (const cert of certs) {
      assert.match(cert.subject, /^CN=Belgium Root CA\d$/m);
      assert.ok(cert.ca && cert.checkIssued(cert) && cert.verify(cert.publicKey), cert.subject);
      assert.ok(!testRoots.includes(cert.fingerprint256));
    }
  });
});

describe("docs/proof.md", () => {
  const doc = fs.readFileSync(new URL("../../docs/proof.md", import.meta.url), "utf8");
  const between = (name) => {
    const m = new RegExp(`<!-- BEGIN ${name} -->\\n\`\`\`[a-z]*\\n([\\s\\S]*?)\`\`\`\\n<!-- END ${name} -->`).exec(doc);
    assert.ok(m, `no ${name} block in docs/proof.md`);
    return m[1];
  };

  it("its M for the example origin and nonce is the one the card signs", () => {
    const example = JSON.parse(between("M example input"));
    const dump = between("M example").trim().split("\n")
      .map((line) => line.replace(/^[0-9a-f]{4}: /, "").replace(/ {2}.*$/, "").replace(/ /g, "")).join("");
    assert.equal(dump, cardMessage(example.origin, example.nonce).toString("hex"));
    assert.equal(between("M example digest").trim(), sha("sha384", cardMessage(example.origin, example.nonce)).toString("hex"));
  });

  it("its test vector has the verdict it states", () => {
    const vector = JSON.parse(between("vector"));
    const result = verifyProof(vector.proof, {
      origin: vector.origin, nonce: vector.nonce, trustAnchors: [vector.trustAnchor], now: new Date(vector.now),
    });
    assert.deepEqual(result, vector.verdict);
    assert.deepEqual(vector.verdict, { ok: true, holder: expectedHolder(), cardPresence: "proven" });
    assert.equal(vector.trustAnchor, ROOT_PEM);
  });
});
