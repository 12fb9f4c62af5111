#!/usr/bin/env node
// The site's own server for the demo page (a "relying party"): it serves the page, hands out
// one-time nonces and verifies the card proofs the page posts back (docs/proof.md). Page and server
// share one origin, the origin the proof must name.
//
//   node examples/web/relying-party.mjs [--port P] [--anchors FILE|belgian] [--origin URL]
//
// By default it trusts only the virtual card's throwaway root (tests/fixtures/proof/root.pem): a
// real site trusts the Belgian roots (--anchors belgian, the verifier's default) and names its own
// https origin.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";
import { verifyProof } from "../../clients/js/verify-proof.js";

const PAGE_FOLDER = fileURLToPath(new URL(".", import.meta.url));
export const THROWAWAY_ROOT = fileURLToPath(new URL("../../tests/fixtures/proof/root.pem", import.meta.url));
export const DEFAULT_PORT = 8081;

// A read takes seconds; a nonce not used within minutes belongs to a page that was left.
export const NONCE_LIFETIME_MS = 5 * 60 * 1000;
// The verifier reads no answer above 1 MiB; a real card's answer is about 20 KB.
export const MAX_BODY = 1 << 20;
// Each GET /nonce costs an entry until it expires: past this many, the oldest are forgotten first.
export const MAX_NONCES = 10000;

// The page's files, by path; nothing else of the folder is served.
const PAGE_FILES = new Map([
  ["/", ["index.html", "text/html; charset=utf-8"]],
  ["/index.html", ["index.html", "text/html; charset=utf-8"]],
  ["/style.css", ["style.css", "text/css; charset=utf-8"]],
  ["/app.js", ["app.js", "text/javascript; charset=utf-8"]],
  ["/quillane.js", ["quillane.js", "text/javascript; charset=utf-8"]],
]);

// The page sets card data as text and shows the photo through a blob: URL; it talks to its own
// server and to the service only.
const PAGE_HEADERS = {
  "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; " +
    "connect-src 'self' http://localhost:4001; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  "X-Content-Type-Options": "nosniff",
  "Cache-Control": "no-store",
};

/**
 * Nonces issued and not yet used. Each is taken out on its first use, whatever the verdict, and
 * forgotten once `lifetimeMs` old. `now()` gives milliseconds (injectable for tests).
 */
export class NonceStore {
  #issued = new Map();  // nonce -> when issued; in issue order

  constructor({ lifetimeMs = NONCE_LIFETIME_MS, max = MAX_NONCES, now = Date.now } = {}) {
    this.lifetimeMs = lifetimeMs;
    this.max = max;
    this.now = now;
  }

  get size() {
    this.#forgetExpired();
    return this.#issued.size;
  }

  issue() {
    this.#forgetExpired();
    for (const oldest of this.#issued.keys()) {
      if (this.#issued.size < this.max) break;
      this.#issued.delete(oldest);
    }
    const nonce = crypto.randomBytes(32).toString("base64url");
    this.#issued.set(nonce, this.now());
    return nonce;
  }

  /** Whether `nonce` was issued, unused and fresh; it is used from now on either way. */
  take(nonce) {
    this.#forgetExpired();
    return this.#issued.delete(nonce);
  }

  #forgetExpired() {
    const now = this.now();
    for (const [nonce, issued] of this.#issued) {
      if (now - issued < this.lifetimeMs) break;  // the rest were issued later
      this.#issued.delete(nonce);
    }
  }
}

/** The anchors named on the command line or in QUILLANE_DEMO_ANCHORS: a PEM file, or "belgian". */
export function loadAnchors(name = THROWAWAY_ROOT) {
  if (name === "belgian") return { trustAnchors: undefined, description: "the Belgian eID roots (the verifier's default)" };
  const description = path.resolve(name) === THROWAWAY_ROOT
    ? `${name} (the virtual card's throwaway root: never trust it on a real site)`
    : name;
  return { trustAnchors: [fs.readFileSync(name, "utf8")], description };
}

/**
 * Starts the relying party. Resolves to { url, origin, server, nonces, close }.
 * origin: the origin proofs must name (default http://host:port, as a browser sends it);
 * trustAnchors: PEM texts or DER bytes, undefined for the Belgian roots; now: milliseconds.
 */
export async function startRelyingParty({
  port = DEFAULT_PORT, host = "127.0.0.1", origin, trustAnchors, now = Date.now,
  nonceLifetimeMs = NONCE_LIFETIME_MS, maxNonces = MAX_NONCES, maxBody = MAX_BODY, log = () => {},
} = {}) {
  // Anchors that are not certificates are the operator's mistake: fail now, not at the first read.
  verifyProof({}, { origin: "", nonce: "A".repeat(22), trustAnchors });
  const nonces = new NonceStore({ lifetimeMs: nonceLifetimeMs, max: maxNonces, now });
  const settings = { trustAnchors, now, maxBody, log, nonces, origin: null };
  const server = http.createServer((request, response) => {
    handle(request, response, settings).catch((error) => {
      log(`relying party: ${request.method} ${request.url}: ${error.message}`);
      if (!response.headersSent) answerJson(response, 500, { ok: false, reason: "server-error" });
      else response.destroy();
    });
  });
  // A body arrives within seconds; a client that trickles it is dropped.
  server.requestTimeout = 30000;
  server.headersTimeout = 10000;
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      server.off("error", reject);
      resolve();
    });
  });
  const address = server.address();
  const url = `http://${address.family === "IPv6" ? `[${address.address}]` : address.address}:${address.port}`;
  settings.origin = origin ?? url;
  return {
    url,
    origin: settings.origin,
    server,
    nonces,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

async function handle(request, response, settings) {
  const { pathname } = new URL(request.url, "http://relying-party");
  const only = (method) => {
    if (request.method === method) return true;
    answerJson(response, 405, { ok: false, reason: "method-not-allowed" }, { Allow: method });
    return false;
  };
  if (pathname === "/nonce") {
    if (only("GET")) answerJson(response, 200, { nonce: settings.nonces.issue() });
  } else if (pathname === "/verify") {
    if (only("POST")) await verify(request, response, settings);
  } else if (PAGE_FILES.has(pathname)) {
    if (only("GET")) servePageFile(response, PAGE_FILES.get(pathname));
  } else {
    answerJson(response, 404, { ok: false, reason: "not-found" });
  }
}

function servePageFile(response, [name, type]) {
  fs.readFile(path.join(PAGE_FOLDER, name), (error, body) => {
    if (error) answerJson(response, 404, { ok: false, reason: "not-found" });
    else response.writeHead(200, { "Content-Type": type, ...PAGE_HEADERS }).end(body);
  });
}

// POST /verify: the service's answer as the page received it. The nonce it names must be one this
// server issued and nobody used; then the verifier checks it against that nonce and this origin.
async function verify(request, response, settings) {
  const body = await readBody(request, settings.maxBody);
  if (body === null) {
    answerJson(response, 413, { ok: false, reason: "body-too-large" }, { Connection: "close" });
    request.resume();  // what is still coming is thrown away until the connection closes
    return;
  }
  let answer;
  try {
    answer = JSON.parse(body.toString("utf8"));
  } catch {
    answerJson(response, 400, { ok: false, reason: "bad-request", detail: "the body is not JSON" });
    return;
  }
  if (!isObject(answer)) {
    answerJson(response, 400, { ok: false, reason: "bad-request", detail: "the body is not a JSON object" });
    return;
  }
  // The verifier takes the answer or its proof member alone; an answer document without a proof is
  // a failed read (or a service without proofs).
  const proof = isObject(answer.proof) ? answer.proof : "success" in answer ? null : answer;
  let verdict;
  if (!proof) {
    verdict = { ok: false, reason: "no-proof" };
  } else if (typeof proof.nonce !== "string" || !settings.nonces.take(proof.nonce)) {
    // Never issued, expired, or used already: a replay is refused before anything is checked.
    // (A site with sessions would also keep each nonce with the session it was issued to.)
    verdict = { ok: false, reason: "nonce-unknown" };
  } else {
    verdict = verifyProof(answer, {
      origin: settings.origin, nonce: proof.nonce, trustAnchors: settings.trustAnchors, now: new Date(settings.now()),
    });
  }
  settings.log(verdict.ok
    ? `verified: card presence ${verdict.cardPresence}`
    : `refused: ${verdict.reason}${verdict.detail ? ` (${verdict.detail})` : ""}`);
  if (verdict.ok) {
    // The page has the photo already.
    const { PHOTO_FILE, ...holder } = verdict.holder;
    verdict = { ...verdict, holder };
  }
  answerJson(response, 200, verdict);
}

// The body, or null when it is (or says it will be) longer than maxBody bytes.
async function readBody(request, maxBody) {
  if (Number(request.headers["content-length"] ?? 0) > maxBody) return null;
  const chunks = [];
  let length = 0;
  for await (const chunk of request) {
    length += chunk.length;
    if (length > maxBody) return null;
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

function answerJson(response, status, value, headers = {}) {
  response.writeHead(status, {
    "Content-Type": "application/json", "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff", ...headers,
  }).end(JSON.stringify(value));
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

async function main() {
  const { values } = parseArgs({
    options: {
      port: { type: "string", default: String(DEFAULT_PORT) },
      anchors: { type: "string", default: process.env.QUILLANE_DEMO_ANCHORS || THROWAWAY_ROOT },
      origin: { type: "string" },
      help: { type: "boolean", default: false },
    },
  });
  if (values.help) {
    console.log("usage: node examples/web/relying-party.mjs [--port P] [--anchors FILE|belgian] [--origin URL]\n" +
      `  --port     where to listen on 127.0.0.1 (default ${DEFAULT_PORT}; 0: any free port)\n` +
      "  --anchors  a PEM file of the roots that may issue the national register's certificate, or\n" +
      "             \"belgian\" for the Belgian eID roots (default: the virtual card's throwaway root;\n" +
      "             also QUILLANE_DEMO_ANCHORS)\n" +
      "  --origin   the origin proofs must name, when the page is reached through another address\n" +
      "             (default http://127.0.0.1:PORT)");
    return;
  }
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`--port ${values.port}: not a port number`);
  const anchors = loadAnchors(values.anchors);
  const party = await startRelyingParty({
    port, origin: values.origin, trustAnchors: anchors.trustAnchors, log: (line) => console.log(line),
  });
  // Before the address is printed: whoever reads it may stop us at once.
  const stop = () => party.close().then(() => process.exit(0));
  process.once("SIGINT", stop);
  process.once("SIGTERM", stop);
  console.log(`Demo page with verified reads: ${party.url}/\n` +
    `  proofs must name the origin ${party.origin}\n  trusted roots: ${anchors.description}`);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  main().catch((error) => {
    console.error(`relying-party: ${error.message}`);
    process.exit(1);
  });
}
