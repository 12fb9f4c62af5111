// Types of verify-proof.js, the proof verifier for the site's server (Node). The proof's format and
// every check: docs/proof.md.

/** The `proof` member of GET /readeid/proof?nonce=N's answer. Binary members: standard base64 with
 *  padding. */
export interface Proof {
  version: 1;
  /** The Origin field the service received, "" when none. */
  origin: string;
  /** The nonce as the page passed it: base64url without padding, 16 to 64 bytes. */
  nonce: string;
  /** The card's identity file (TLVs). */
  identity: string;
  /** The national register's signature of the identity file. */
  identitySignature: string;
  /** The card's address file (TLVs, zero-padded). */
  address: string;
  /** The national register's signature of the address (without padding) and identitySignature. */
  addressSignature: string;
  /** The holder's photo, a JPEG. */
  photo: string;
  /** The national register's certificate (DER X.509). */
  nationalRegisterCertificate: string;
  /** The card's basic public key (DER SubjectPublicKeyInfo, EC P-384); cards with applet 1.8. */
  basicPublicKey?: string;
  /** The card's ECDSA signature (r‖s, 96 bytes) of this origin and nonce; with basicPublicKey. */
  cardSignature?: string;
}

/** The holder as the verified files say; each field present when the card holds it, never
 *  empty. Text as the card holds it; chip_number, photo_hash and basic_key_hash in lower-case
 *  hexadecimal; PHOTO_FILE the JPEG in base64. The same labels as the result document's fields. */
export interface VerifiedHolder {
  card_number?: string;
  chip_number?: string;
  validity_begin_date?: string;
  validity_end_date?: string;
  issuing_municipality?: string;
  national_number?: string;
  surname?: string;
  firstnames?: string;
  first_letter_of_third_given_name?: string;
  nationality?: string;
  location_of_birth?: string;
  date_of_birth?: string;
  gender?: string;
  nobility?: string;
  document_type?: string;
  special_status?: string;
  /** Always present: a proof without it is refused. */
  photo_hash: string;
  duplicata?: string;
  special_organization?: string;
  member_of_family?: string;
  date_and_country_of_protection?: string;
  /** Cards with a basic key (applet 1.8). */
  basic_key_hash?: string;
  address_street_and_number?: string;
  address_zip?: string;
  address_municipality?: string;
  PHOTO_FILE: string;
}

/** Why a proof was refused; checked in this order (docs/proof.md). */
export type RefusalReason =
  /** Not a proof's shape: not JSON, a member missing, not base64, too long, a file unreadable. */
  | "malformed-proof"
  /** An answer without proof: a failed read, or a service that makes none. */
  | "no-proof"
  | "version-unsupported"
  /** The proof was made for another site. */
  | "origin-mismatch"
  /** The proof was made for another nonce. */
  | "nonce-mismatch"
  /** The national register's certificate is not issued by a trust anchor (or is a CA's). */
  | "certificate-untrusted"
  /** That certificate, or every anchor that issued it, is not valid at `now`. */
  | "certificate-not-valid-now"
  | "identity-signature-invalid"
  | "address-signature-invalid"
  /** The photo is not the one the identity file names. */
  | "photo-hash-mismatch"
  /** The identity file names a basic key but the proof has no card signature. */
  | "card-signature-missing"
  /** The basic key sent is not the one the identity file names. */
  | "basic-key-hash-mismatch"
  /** The card's signature is not of this origin and nonce by that key. */
  | "card-signature-invalid";

export type VerifyResult =
  | {
      ok: true;
      holder: VerifiedHolder;
      /** "proven": the card signed this origin and nonce. "not proven": the files are the
       *  national register's, but a card without basic key cannot show it was there. */
      cardPresence: "proven" | "not proven";
    }
  | {
      ok: false;
      reason: RefusalReason;
      /** For logs only, wording not stable. */
      detail?: string;
    };

export interface VerifyOptions {
  /** This site's origin as browsers send it ("https://portal.example.be"), "" for callers that
   *  send no Origin. Compared exactly. */
  origin: string;
  /** The nonce this server issued for this read (base64url without padding, 16 to 64 bytes). */
  nonce: string;
  /** Certificates (DER bytes, PEM text, possibly several in one) that may issue the national
   *  register's certificate; default the Belgian roots in trust-anchors/. */
  trustAnchors?: Array<Uint8Array | string>;
  /** The time certificates must be valid at; default now. */
  now?: Date;
}

/**
 * Checks a proof: `answer` is the whole answer document, its JSON text, or its `proof` member.
 * Never throws for a bad answer (a refusal says why); throws TypeError for bad options.
 */
export declare function verifyProof(answer: unknown, options: VerifyOptions): VerifyResult;
