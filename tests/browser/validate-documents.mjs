// Checks result documents saved in files against the schema:
//   node validate-documents.mjs [--complete] FILE...
// --complete: each must also be a complete read (success true).
//   node validate-documents.mjs --diagnostics FILE...: diagnostics reports, against theirs.
import fs from "node:fs";
import { assertDiagnosticsReport, assertResultDocument } from "./lib/fixture.mjs";

if (process.argv[2] === "--diagnostics") {
  for (const file of process.argv.slice(3)) {
    assertDiagnosticsReport(JSON.parse(fs.readFileSync(file, "utf8")), file);
    console.log(`${file}: a diagnostics report`);
  }
  process.exit(0);
}

const complete = process.argv[2] === "--complete";
for (const file of process.argv.slice(complete ? 3 : 2)) {
  const document = JSON.parse(fs.readFileSync(file, "utf8"));
  assertResultDocument(document, file);
  if (complete && document.success !== true) throw new Error(`${file}: a failed read: ${document.message}`);
  console.log(`${file}: a result document${complete ? " of a complete read" : ""}`);
}
