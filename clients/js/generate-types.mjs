// Writes the CardFields interface of quillane.d.ts from the result document's JSON Schema, so the
// two cannot drift apart. `node generate-types.mjs --check` only tells whether the file is current.
import fs from "node:fs";

const schemaFile = new URL("../../docs/result-document.schema.json", import.meta.url);
const typesFile = new URL("quillane.d.ts", import.meta.url);
const BEGIN = "// BEGIN card fields (generated)\n";
const END = "// END card fields (generated)\n";

const encodings = {
  "#/$defs/text": "text",
  "#/$defs/hex": "lower-case hexadecimal",
  "#/$defs/base64": "base64",
};

export function cardFieldsInterface(schema) {
  const lines = ["/** The card's fields: each present when the card yielded it, never empty. */",
                 "export interface CardFields {"];
  for (const [label, field] of Object.entries(schema.$defs.cardFields.properties)) {
    const encoding = encodings[field.$ref];
    if (!encoding) throw new Error(`${label}: unknown encoding ${field.$ref}`);
    const media = field.contentMediaType ? ` (${field.contentMediaType})` : "";
    lines.push(`  /** ${field.description}; ${encoding}${media}. */`, `  ${label}?: string;`);
  }
  lines.push("}");
  return lines.join("\n") + "\n";
}

export function withGeneratedFields(types, schema) {
  const start = types.indexOf(BEGIN);
  const end = types.indexOf(END);
  if (start < 0 || end < start) throw new Error("quillane.d.ts lacks the generated-section markers");
  return types.slice(0, start + BEGIN.length) + cardFieldsInterface(schema) + types.slice(end);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const schema = JSON.parse(fs.readFileSync(schemaFile, "utf8"));
  const current = fs.readFileSync(typesFile, "utf8");
  const wanted = withGeneratedFields(current, schema);
  if (process.argv.includes("--check")) {
    if (current !== wanted) {
      console.error("quillane.d.ts is out of date with the schema: run node clients/js/generate-types.mjs");
      process.exit(1);
    }
  } else {
    fs.writeFileSync(typesFile, wanted);
  }
}
