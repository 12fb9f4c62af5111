// Verifies a service answer saved in a file, for tests written in other languages:
//   node verify-answer.mjs ANSWER_FILE ORIGIN NONCE ANCHOR_PEM_FILE
// Prints verifyProof's verdict as one line of JSON (the holder without the photo) and exits 0.
import { readFileSync } from "node:fs";
import { verifyProof } from "../../clients/js/verify-proof.js";

const [answerFile, origin, nonce, anchorFile] = process.argv.slice(2);
const answer = JSON.parse(readFileSync(answerFile, "utf8"));
const verdict = await verifyProof(answer, { origin, nonce, trustAnchors: [readFileSync(anchorFile, "utf8")] });
if (verdict.holder) delete verdict.holder.PHOTO_FILE;
console.log(JSON.stringify(verdict));
