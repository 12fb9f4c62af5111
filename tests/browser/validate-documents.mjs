// Checks result documents saved in files against the schema:
//   node validate-documents.mjs [--complete] FILE...
// --complete: each must also be a complete read (success true).
import fs from "node:fs";
import { assertResultDocument } from "./lib/fixture.mjs";

const complete = process.argv[2] === "--complete";
for (const file of process.argv.slice(complete ? 3 : 2)) {
  const document = JSON.parse(fs.readFileSync(file, "utf8"));
  assertResultDocument(document, file);
  if (complete && document.success !== true) throw new Error(`${file}: a failed read: ${document.message}`);
  console.log(`${file}: a result document${complete ? " of a complete read" : ""}`);
}
