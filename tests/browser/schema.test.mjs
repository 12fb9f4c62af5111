// The described API agrees with itself and with the service: the JSON Schema accepts what the
// service sends and refuses what it never sends; the OpenAPI description's examples follow it; the
// client module's TypeScript declarations are generated from it.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import Ajv2020 from "ajv/dist/2020.js";
import { assertDiagnosticsReport, assertResultDocument, root, validateDiagnostics, validateDocument } from "./lib/fixture.mjs";

const docs = path.join(root, "docs");
const readJson = (file) => JSON.parse(fs.readFileSync(file, "utf8"));
const schema = readJson(path.join(docs, "result-document.schema.json"));
const openapi = readJson(path.join(docs, "openapi.json"));

const failure = { eidreader_version: "1.0.9", success: false, message: "Could not find any reader with a card inserted" };
const complete = { eidreader_country: "BE", eidreader_version: "1.0.9", message: "OK", success: true };

const accepted = [
  ["a failure", failure],
  ["a complete read without card fields", complete],
  ["text, hex and base64 fields", { ...complete, surname: "Dubois", chip_number: "0aff", PHOTO_FILE: "AA==" }],
  ["a message that ends in a blank", { ...failure, message: "Error finding certificate objects: pkcs11: 0x80000001: " }],
];
const refused = [
  ["a failure with a country", { ...failure, eidreader_country: "BE" }],
  ["a failure with a card field", { ...failure, surname: "Dubois" }],
  ["a failure without a message", { eidreader_version: "1.0.9", success: false }],
  ["success without the country", { eidreader_version: "1.0.9", success: true, message: "OK" }],
  ["success with another message", { ...complete, message: "Fine" }],
  ["another version", { ...failure, eidreader_version: "1.1.0" }],
  ["an unknown label", { ...complete, Surname: "Dubois" }],
  ["upper-case hexadecimal", { ...complete, chip_number: "0AFF" }],
  ["an odd number of hex digits", { ...complete, photo_hash: "abc" }],
  ["base64 without padding", { ...complete, PHOTO_FILE: "AA" }],
  ["base64 with a line break", { ...complete, PHOTO_FILE: "AAAA\nAAAA" }],
  ["an empty text field", { ...complete, surname: "" }],
  ["a number for a text field", { ...complete, card_number: 592123456732 }],
  ["success as text", { ...failure, success: "false" }],
];

test("the schema accepts the documents the service sends", () => {
  for (const [name, document] of accepted) assert.equal(validateDocument(document), true, name);
});

test("the schema refuses documents the service never sends", () => {
  for (const [name, document] of refused) assert.equal(validateDocument(document), false, name);
});

test("the schema names the 36 card fields with their encodings", () => {
  const fields = Object.entries(schema.$defs.cardFields.properties);
  const byEncoding = {};
  for (const [label, field] of fields) (byEncoding[field.$ref] ??= []).push(label);
  assert.equal(fields.length, 36);
  assert.deepEqual(byEncoding["#/$defs/hex"], ["chip_number", "photo_hash", "basic_key_hash"]);
  assert.deepEqual(byEncoding["#/$defs/base64"], ["PHOTO_FILE"]);
  assert.equal(byEncoding["#/$defs/text"].length, 32);
});

test("the OpenAPI description's examples follow its schemas", () => {
  const ajv = new Ajv2020({ strict: false });
  ajv.addSchema(schema, "result-document.schema.json");
  const statusSchema = ajv.compile(openapi.components.schemas.Status);
  const examples = (route) => Object.values(openapi.paths[route].get.responses["200"].content["application/json"].examples);
  assert.equal(openapi.openapi, "3.1.0");
  assert.equal(openapi.paths["/readeid"].get.responses["200"].content["application/json"].schema.$ref,
               "result-document.schema.json");
  for (const { value } of examples("/readeid")) assertResultDocument(value, "a /readeid example");
  for (const { value } of examples("/status")) assert.equal(statusSchema(value), true);
  assert.equal(examples("/readeid").length, 2);
  // The refusals: an administrator's list on every route; another user's program on the card's routes,
  // every method of them. Failure documents all.
  for (const name of ["NotAllowed", "CardRefused"]) {
    const refusal = openapi.components.responses[name].content["application/json"];
    assert.equal(refusal.schema.$ref, "result-document.schema.json");
    for (const { value } of Object.values(refusal.examples)) assertResultDocument(value, `the 403 example of ${name}`);
  }
  assert.equal(openapi.components.responses.CardRefused.content["application/json"].examples["other-user"].value.message,
               "This service belongs to another user of this computer");
  assert.equal(openapi.paths["/status"].get.responses["403"].$ref, "#/components/responses/NotAllowed");
  for (const route of ["/readeid", "/readeid/proof", "/diagnostics", "/events"]) {
    for (const [method, operation] of Object.entries(openapi.paths[route])) {
      assert.equal(operation.responses["403"].$ref, "#/components/responses/CardRefused", `${method} ${route}`);
    }
  }
});

test("the event stream's examples and events follow the card events schema", () => {
  const events = readJson(path.join(docs, "card-events.schema.json"));
  const ajv = new Ajv2020({ strict: true });
  ajv.addSchema(events, "card-events.schema.json");
  const byName = {
    snapshot: "snapshot", "watch-error": "watchError",
    "reader-added": "change", "reader-removed": "change", "card-inserted": "change", "card-removed": "change",
  };
  const valid = (name, data) => ajv.validate({ $ref: `card-events.schema.json#/$defs/${byName[name]}` }, data);
  const stream = openapi.paths["/events"].get.responses["200"].content["text/event-stream"];
  assert.equal(stream["x-event-data"].$ref, "card-events.schema.json");
  let seen = 0;
  for (const { value } of Object.values(stream.examples)) {
    for (const message of value.split("\n\n").filter((text) => text.includes("event: "))) {
      const name = message.match(/^event: (.*)$/m)[1];
      const data = JSON.parse(message.match(/^data: (.*)$/m)[1]);
      assert.match(message, /^id: \d+$/m, "every event has an id");
      assert.ok(name in byName, name);
      assert.equal(valid(name, data), true, message);
      seen++;
    }
  }
  assert.equal(seen, 5);
  for (const [name, data] of [
    ["snapshot", { readers: [{ slot: 0 }] }],
    ["snapshot", { readers: [{ slot: -1, card: true }] }],
    ["card-inserted", { slot: 0, card: "true" }],
    ["card-removed", { slot: 0, card: false, name: "reader" }],
    ["watch-error", { message: "" }],
  ]) {
    assert.equal(valid(name, data), false, JSON.stringify(data));
  }
  const refused = openapi.paths["/events"].get.responses["503"].content["application/json"];
  for (const { value } of Object.values(refused.examples)) assertResultDocument(value, "the 503 example");
});

test("the client module's declarations are those generated from the schema", () => {
  execFileSync(process.execPath, [path.join(root, "clients/js/generate-types.mjs"), "--check"], { stdio: "pipe" });
});


test("the client module's declarations compile with a typical use", () => {
  const tsc = path.join(root, "tests/browser/node_modules/typescript/bin/tsc");
  execFileSync(process.execPath, [tsc, "-p", path.join(root, "tests/browser/types")], { stdio: "pipe" });
});

test("the diagnostics schema takes the described examples and refuses a token's serial or label", () => {
  const route = openapi.paths["/diagnostics"].get.responses["200"].content["application/json"];
  assert.equal(route.schema.$ref, "diagnostics.schema.json");
  const examples = Object.values(route.examples).map(({ value }) => value);
  assert.equal(examples.length, 2);
  for (const report of examples) assertDiagnosticsReport(report, "a /diagnostics example");
  const [card] = examples;
  const withToken = (extra) => ({ ...card, readers: [{ ...card.readers[0], token: { ...card.readers[0].token, ...extra } }] });
  assert.equal(validateDiagnostics(withToken({ serialNumber: "592123456732" })), false, "a serial number");
  assert.equal(validateDiagnostics(withToken({ label: "Dubois-Lefèvre" })), false, "a label");
  assert.equal(validateDiagnostics({ ...card, holder: {} }), false, "a member of its own");
  assert.equal(validateDiagnostics({ ...card, pcsc: undefined }), false, "a member left out");
});
