// Types of quillane.js. The card fields between the markers are generated from
// docs/result-document.schema.json by generate-types.mjs: edit the schema, then run it.

import type { Proof } from "./verify-proof.js";

export type { Proof } from "./verify-proof.js";

export declare const DEFAULT_SERVICE: "http://localhost:4001";

// BEGIN card fields (generated)
/** The card's fields: each present when the card yielded it, never empty. */
export interface CardFields {
  /** Card data: operating system number; text. */
  carddata_os_number?: string;
  /** Card data: operating system version; text. */
  carddata_os_version?: string;
  /** Card data: soft mask number; text. */
  carddata_soft_mask_number?: string;
  /** Card data: soft mask version; text. */
  carddata_soft_mask_version?: string;
  /** Card data: applet version; text. */
  carddata_appl_version?: string;
  /** Card data: global operating system version; text. */
  carddata_glob_os_version?: string;
  /** Card data: applet interface version; text. */
  carddata_appl_int_version?: string;
  /** Card data: PKCS#1 support; text. */
  carddata_pkcs1_support?: string;
  /** Card data: key exchange version; text. */
  carddata_key_exchange_version?: string;
  /** Card data: applet life cycle; text. */
  carddata_appl_lifecycle?: string;
  /** Municipality that issued the card; text. */
  issuing_municipality?: string;
  /** Surname; text. */
  surname?: string;
  /** First and second given names; text. */
  firstnames?: string;
  /** First letter of the third given name; text. */
  first_letter_of_third_given_name?: string;
  /** Nationality, as printed on the card; text. */
  nationality?: string;
  /** Place of birth; text. */
  location_of_birth?: string;
  /** Date of birth as the card holds it, e.g. "15 MARS 1988"; text. */
  date_of_birth?: string;
  /** Title of nobility; text. */
  nobility?: string;
  /** Street and house number; text. */
  address_street_and_number?: string;
  /** Postal code; text. */
  address_zip?: string;
  /** Municipality of the address; text. */
  address_municipality?: string;
  /** Member-of-family indicator; text. */
  member_of_family?: string;
  /** Card number, 12 digits; text. */
  card_number?: string;
  /** First day of validity, DD.MM.YYYY; text. */
  validity_begin_date?: string;
  /** Last day of validity, DD.MM.YYYY; text. */
  validity_end_date?: string;
  /** National register number, 11 digits; text. */
  national_number?: string;
  /** Gender; text. */
  gender?: string;
  /** Document type code; text. */
  document_type?: string;
  /** Special status code; text. */
  special_status?: string;
  /** Duplicate number; text. */
  duplicata?: string;
  /** Special organisation code; text. */
  special_organization?: string;
  /** Date and country of protection; text. */
  date_and_country_of_protection?: string;
  /** Chip number; lower-case hexadecimal. */
  chip_number?: string;
  /** Hash of the photo; lower-case hexadecimal. */
  photo_hash?: string;
  /** Hash of the basic public key; lower-case hexadecimal. */
  basic_key_hash?: string;
  /** The holder's photo, a JPEG; base64 (image/jpeg). */
  PHOTO_FILE?: string;
}
// END card fields (generated)

/** A failed read: the service's own reason in `message`. */
export interface FailureDocument {
  eidreader_version: "1.0.9";
  success: false;
  message: string;
}

/** A complete read: the four fixed members and the card's fields side by side. */
export interface CardDocument extends CardFields {
  eidreader_version: "1.0.9";
  success: true;
  message: "OK";
  eidreader_country: "BE";
}

/** The body of GET /readeid. */
export type ResultDocument = FailureDocument | CardDocument;

/** The body of GET /readeid/proof?nonce=N after a complete read: the result document and the
 *  card's proof, for the site's server (docs/proof.md). A failed read answers a FailureDocument. */
export interface ProofAnswer extends CardDocument {
  proof: Proof;
}

/** The service could not be asked; `kind` says why, as far as the browser lets a page know. */
export type Unreachable =
  /** Nothing answers: start the service. */
  | { kind: "not-running" }
  /** The user (or a policy) denied this page access to this computer's services. */
  | { kind: "blocked" }
  /** Either of the two above: the browser does not tell (permission unanswered, or not readable). */
  | { kind: "not-running-or-blocked" }
  /** The service answers, but refuses this site: the administrator of this computer allows only
   *  listed sites (403 before anything runs; the card is not read). */
  | { kind: "not-allowed" }
  /** The service that answers belongs to another user of this computer (another login on the same
   *  machine, another terminal server session): it reads only its own user's card, and refused
   *  (403 "This service belongs to another user of this computer"; the card is not read). */
  | { kind: "other-user" }
  /** WebKit (Safari, every browser on iOS) blocks an https page's call to http://localhost. */
  | { kind: "mixed-content" }
  /** The page is not a secure context (plain http): browsers do not let it reach this computer. */
  | { kind: "insecure-page" }
  /** No answer within the time limit (milliseconds). */
  | { kind: "timeout"; after: number }
  /** Something else answers at the service's address. */
  | { kind: "unexpected-answer"; detail: string };

export type ReadOutcome =
  | { kind: "card"; card: CardFields; document: CardDocument }
  | { kind: "failed"; message: string; document: FailureDocument }
  | Unreachable;

/** The outcome of a read with a nonce. */
export type ProofReadOutcome =
  /** `document` is the result document without the proof; `proof` the proof member as received;
   *  `answer` the whole answer, to post to the site's server as it is. */
  | { kind: "card"; card: CardFields; document: CardDocument; proof: Proof; answer: ProofAnswer }
  | { kind: "failed"; message: string; document: FailureDocument }
  /** The service refused the nonce (HTTP 400; it must be 16 to 64 bytes of base64url without
   *  padding) and read nothing: the site's fault, not the card's. */
  | { kind: "nonce-refused"; message: string; document: FailureDocument }
  | Unreachable;

export type StatusOutcome = { kind: "running" } | Unreachable;

export interface RequestOptions {
  /** Where the service listens; default DEFAULT_SERVICE. */
  service?: string;
  /** Time limit in milliseconds: 30000 for readCard, 3000 for serviceStatus, 35000 for diagnostics. */
  timeout?: number;
  /** Aborting it rejects the promise with the signal's reason, as fetch does. */
  signal?: AbortSignal;
}

export interface ReadOptions extends RequestOptions {
  /** A nonce issued by the site's server (base64url without padding, 16 to 64 bytes): the read
   *  asks GET /readeid/proof and the card outcome carries the proof. */
  nonce?: string;
}

/** One card read. A real read takes seconds. */
export declare function readCard(options: ReadOptions & { nonce: string }): Promise<ProofReadOutcome>;
export declare function readCard(options?: RequestOptions & { nonce?: undefined }): Promise<ReadOutcome>;
export declare function readCard(options?: ReadOptions): Promise<ReadOutcome | ProofReadOutcome>;

/** Whether the service answers, without touching the card. */
export declare function serviceStatus(options?: RequestOptions): Promise<StatusOutcome>;

/** A PKCS#11 return value's CKR_ name, or "0x…" for a value without one. */
export type ReturnValue = string;

/** The diagnostics report (docs/diagnostics.schema.json): nothing in it identifies the holder. */
export interface DiagnosticsReport {
  service: {
    reportedBy: "the service" | "quillane --diagnose";
    running: boolean;
    version: string;
    build: string;
    system: string;
    systemVersion: string;
    distribution: string;
    architecture: string;
    uptimeSeconds: number | null;
    addresses: string[];
    port: number;
    log: string;
    originPolicy: {
      allows: "every origin" | "the listed origins";
      source: string;
      origins: string[];
      ignored: string[];
      failure: string | null;
    };
  };
  module: {
    path: string;
    pathFrom: "PYKCS11LIB" | "default";
    fileExists: boolean | null;
    /** False when the reader process crashed or hung in the module; `failure` says which. */
    answered: boolean;
    failure: string | null;
    loads: boolean | null;
    initializeResult: ReturnValue | null;
    getInfoResult: ReturnValue | null;
    library: { cryptokiVersion: string; manufacturer: string; description: string; libraryVersion: string } | null;
    slotListResult: ReturnValue | null;
  };
  readers: DiagnosticsReader[] | null;
  readerProcess: { running: boolean; starts: number; endings: { how: string; when: string }[] };
  reads: {
    succeeded: number;
    failed: number;
    failures: { message: string; count: number }[];
    lastFailure: { message: string; when: string } | null;
  };
  /** Linux only: whether pcscd answers. */
  pcsc: { socket: string; answers: boolean; failure: string | null } | null;
}

/** A slot of the module: C_GetSlotInfo, and C_GetTokenInfo without the serial number and label. */
export interface DiagnosticsReader {
  slot: number;
  slotInfoResult: ReturnValue | null;
  description: string;
  manufacturer: string;
  flags: string[];
  tokenPresent: boolean;
  tokenInfoResult: ReturnValue | null;
  token: { model: string; manufacturer: string; flags: string[] } | null;
}

/** `text`: the report as indented JSON, to copy into a support request. */
export type DiagnosticsOutcome = { kind: "report"; report: DiagnosticsReport; text: string } | Unreachable;

/** The service's diagnostics report; waits up to 35000 ms by default (a hung module takes the
 *  service's 30 s read deadline to report). */
export declare function diagnostics(options?: RequestOptions): Promise<DiagnosticsOutcome>;

/** A card reader (a PKCS#11 slot) and whether it holds a card. */
export interface Reader {
  slot: number;
  card: boolean;
}

/** What watchCard reports; `cardPresent`: whether any reader holds a card after it. */
export type CardEvent =
  /** The readers as they are: first on connecting, again after a watch-error or a reconnect. */
  | { type: "snapshot"; readers: Reader[]; cardPresent: boolean }
  /** One change: the reader's state after it. A reader that comes with a card is reader-added then
   *  card-inserted; one that goes with its card card-removed then reader-removed. */
  | { type: "reader-added" | "reader-removed" | "card-inserted" | "card-removed"; reader: Reader; cardPresent: boolean }
  /** The service could not look at the readers (a module fault); it keeps trying, and a snapshot
   *  follows once it can. */
  | { type: "watch-error"; message: string; cardPresent: false }
  /** The stream broke. reconnecting: the browser comes back by itself (a snapshot follows); false:
   *  it gave up (the service refused the stream: not running, this site not allowed, or four
   *  streams open already). */
  | { type: "disconnected"; reconnecting: boolean; cardPresent: false };

export interface WatchOptions {
  onChange: (event: CardEvent) => void;
  /** Aborting it closes the stream. */
  signal?: AbortSignal;
  /** Where the service listens; default DEFAULT_SERVICE. */
  service?: string;
}

/** Watches the readers and their cards (GET /events, an event stream) until signal aborts. */
export declare function watchCard(options: WatchOptions): void;

/** An object URL of the card's JPEG photo (revoke it when done), or null when the card has none. */
export declare function photoObjectURL(card: CardFields): string | null;

/** What to tell the user about an outcome, in English. */
export declare function explain(
  outcome: ReadOutcome | ProofReadOutcome | StatusOutcome | DiagnosticsOutcome,
  service?: string,
): { title: string; detail: string };
