// Writes the example of M and the test vector into docs/proof.md, between their markers, from the
// throwaway fixtures (tests/fixtures/proof). verify-proof.test.mjs reads them back from the doc and
// checks them, so the doc cannot drift from the verifier. Run: node tests/proof/make-vector.mjs
import crypto from "node:crypto";
import fs from "node:fs";
import { verifyProof } from "../../clients/js/verify-proof.js";
import { ROOT_PEM, cardMessage, makeProof } from "./proof-maker.mjs";

const docFile = new URL("../../docs/proof.md", import.meta.url);
const origin = "https://example.be";
const nonce = Buffer.from([...Array(16).keys()]).toString("base64url"); // bytes 00..0f
const now = "2027-01-01T00:00:00Z";

function hexDump(bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const hex = [...row].map((b) => b.toString(16).padStart(2, "0")).join(" ");
    const text = [...row].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".")).join("");
    lines.push(`${at.toString(16).padStart(4, "0")}: ${hex.padEnd(47)}  ${text}`);
  }
  return lines.join("\n");
}

const message = cardMessage(origin, nonce);
const proof = makeProof({ origin, nonce });
const verdict = verifyProof(proof, { origin, nonce, trustAnchors: [ROOT_PEM], now: new Date(now) });
if (!verdict.ok) throw new Error(`the vector does not verify: ${verdict.reason}`);

const blocks = {
  "M example input": ["json", JSON.stringify({ origin, nonce })],
  "M example": ["text", hexDump(message)],
  "M example digest": ["text", crypto.createHash("sha384").update(message).digest("hex")],
  vector: ["json", JSON.stringify({ origin, nonce, now, trustAnchor: ROOT_PEM, proof, verdict }, null, 2)],
};

let doc = fs.readFileSync(docFile, "utf8");
for (const [name, [lang, body]] of Object.entries(blocks)) {
  const re = new RegExp(`<!-- BEGIN ${name} -->\\n[\\s\\S]*?<!-- END ${name} -->`);
  if (!re.test(doc)) throw new Error(`docs/proof.md has no ${name} markers`);
  doc = doc.replace(re, () => `<!-- BEGIN ${name} -->\n\`\`\`${lang}\n${body}\n\`\`\`\n<!-- END ${name} -->`);
}
fs.writeFileSync(docFile, doc);
