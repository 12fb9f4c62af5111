// Checks result documents saved in files against the schema: node validate-documents.mjs FILE...
import fs from "node:fs";
import { assertResultDocument } from "./lib/fixture.mjs";

for (const file of process.argv.slice(2)) {
  assertResultDocument(JSON.parse(fs.readFileSync(file, "utf8")), file);
  console.log(`${file}: a result document`);
}
