// Compiled (never run) by schema.test.mjs: the declarations hold together, and an outcome narrows
// by its kind as a web developer's code expects.
import { diagnostics, explain, photoObjectURL, readCard, serviceStatus, watchCard } from "../../../clients/js/quillane.js";
import type { CardDocument, CardEvent, Proof, ProofAnswer, ProofReadOutcome, ReadOutcome, Reader,
              ResultDocument } from "../../../clients/js/quillane.js";
import { verifyProof } from "../../../clients/js/verify-proof.js";

export async function show(signal: AbortSignal): Promise<string> {
  const outcome: ReadOutcome = await readCard({ timeout: 10000, signal });
  switch (outcome.kind) {
    case "card": {
      const surname: string | undefined = outcome.card.surname;
      const document: CardDocument = outcome.document;
      const country: "BE" = document.eidreader_country;
      return `${surname} ${country} ${photoObjectURL(outcome.card) ?? "no photo"}`;
    }
    case "failed":
      return outcome.message;
    case "timeout":
      return `no answer within ${outcome.after} ms`;
    case "unexpected-answer":
      return outcome.detail;
    default:
      return explain(outcome).title;
  }
}

export async function running(): Promise<boolean> {
  return (await serviceStatus()).kind === "running";
}

export function message(document: ResultDocument): string {
  return document.success ? document.national_number ?? "" : document.message;
}

// A page that reads as soon as a card goes in, and says what it waits for meanwhile.
export function readWhenInserted(signal: AbortSignal, say: (text: string) => void): void {
  watchCard({
    signal,
    onChange: (event: CardEvent) => {
      switch (event.type) {
        case "snapshot": {
          const readers: Reader[] = event.readers;
          say(event.cardPresent ? "card in" : `insert your card (${readers.length} readers)`);
          break;
        }
        case "card-inserted":
          void readCard({ signal }).then((outcome) => say(outcome.kind));
          break;
        case "watch-error":
          say(event.message);
          break;
        case "disconnected":
          say(event.reconnecting ? "reconnecting" : "gave up");
          break;
        default: {
          const slot: number = event.reader.slot;
          say(`${event.type} in slot ${slot}`);
        }
      }
    },
  });
}

// A read with a nonce from the site's server: the proof and the whole answer, posted as they are.
export async function readWithProof(nonce: string, post: (answer: ProofAnswer) => Promise<string>): Promise<string> {
  const outcome: ProofReadOutcome = await readCard({ nonce, timeout: 30000 });
  switch (outcome.kind) {
    case "card": {
      const proof: Proof = outcome.proof;
      const sent: string = proof.nonce;
      const presence: boolean = proof.cardSignature !== undefined && outcome.answer.proof === proof;
      const document: CardDocument = outcome.document;
      return `${sent} ${presence} ${document.surname ?? ""} ${await post(outcome.answer)}`;
    }
    case "nonce-refused":
    case "failed":
      return `${outcome.message} ${outcome.document.success}`;
    default:
      return explain(outcome).detail;
  }
}

export async function withoutNonce(): Promise<void> {
  const outcome = await readCard({ timeout: 1000 });
  if (outcome.kind === "card") {
    // @ts-expect-error a read without a nonce carries no proof
    void outcome.proof;
  }
  // @ts-expect-error only a read with a nonce can have its nonce refused
  const kind: ReadOutcome["kind"] = "nonce-refused";
  void kind;
}

// The answer a page posts is what the site's verifier takes.
export function verifyOnServer(answer: ProofAnswer, origin: string, nonce: string): string {
  const result = verifyProof(answer, { origin, nonce });
  return result.ok ? result.cardPresence : result.reason;
}

export async function supportText(): Promise<string> {
  const outcome = await diagnostics({ timeout: 40000 });
  if (outcome.kind !== "report") return explain(outcome).title;
  const readers = outcome.report.readers ?? [];
  const library = outcome.report.module.library?.description ?? "no library";
  return `${library}: ${readers.filter((reader) => reader.tokenPresent).length} card(s)\n${outcome.text}`;
}
