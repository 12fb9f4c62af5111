// The demo's relying party (examples/web/relying-party.mjs) without a browser or the service: the
// page it serves, its nonces (single use, expiry by an injected clock, a bounded store), what it
// refuses before verifying (bodies, unknown and replayed nonces) and the verifier's verdicts on
// proofs made from the throwaway keys of tests/fixtures/proof. Runs alone: node --test <this file>.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { loadAnchors, startRelyingParty, NONCE_LIFETIME_MS, THROWAWAY_ROOT } from "../../examples/web/relying-party.mjs";
import { OTHER_ROOT_PEM, ROOT_PEM, answerDocument, makeProof, newNonce } from "../proof/proof-maker.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));
const bounded = { timeout: 30000 };

async function getJson(url) {
  const response = await fetch(url, { signal: AbortSignal.timeout(5000) });
  return { status: response.status, headers: response.headers, body: await response.json() };
}

async function post(party, body) {
  const response = await fetch(party.url + "/verify", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body), signal: AbortSignal.timeout(5000) });
  return { status: response.status, body: await response.json() };
}

const issue = async (party) => (await getJson(party.url + "/nonce")).body.nonce;

// An answer as the service gives it, for this party's origin and a nonce it issued.
async function genuineAnswer(party, options = {}) {
  const nonce = await issue(party);
  return answerDocument(makeProof({ origin: party.origin, nonce, ...options }), { surname: "shown only" });
}

// A raw request whose body is sent as given; resolves to the status and the body's JSON.
function rawRequest(party, headers, writeBody) {
  return new Promise((resolve, reject) => {
    const { hostname, port } = new URL(party.url);
    const request = http.request({ host: hostname, port, method: "POST", path: "/verify", headers, agent: false,
                                   timeout: 5000 }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, body: JSON.parse(Buffer.concat(chunks)) }));
    });
    request.on("timeout", () => request.destroy(new Error("no answer within 5 s")));
    request.on("error", reject);
    request.flushHeaders();
    writeBody(request);
  });
}

describe("a relying party trusting the throwaway root", () => {
  let party;
  before(async () => {
    party = await startRelyingParty({ port: 0, trustAnchors: [ROOT_PEM], maxBody: 4096 * 16 });
  });
  after(() => party.close());

  test("serves the demo page's files with its content policy, and nothing else of the folder", bounded, async () => {
    const page = await fetch(party.url + "/");
    assert.equal(page.status, 200);
    assert.equal(page.headers.get("content-type"), "text/html; charset=utf-8");
    assert.match(page.headers.get("content-security-policy"), /connect-src 'self' http:\/\/localhost:4001;/);
    assert.match(await page.text(), /<script type="module" src="app.js">/);
    for (const [file, type] of [["app.js", "text/javascript"], ["quillane.js", "text/javascript"], ["style.css", "text/css"]]) {
      const response = await fetch(`${party.url}/${file}`);
      assert.equal(response.status, 200, file);
      assert.match(response.headers.get("content-type"), new RegExp(`^${type}`), file);
      await response.arrayBuffer();
    }
    // The module is the client module itself (a link in the page's folder).
    const served = await (await fetch(party.url + "/quillane.js")).text();
    assert.match(served, /export async function readCard/);
    for (const [method, target, status] of [
      ["GET", "/relying-party.mjs", 404], ["GET", "/../README.md", 404], ["GET", "/%2e%2e/README.md", 404],
      ["GET", "/verify", 405], ["POST", "/nonce", 405], ["POST", "/", 405],
    ]) {
      const response = await fetch(party.url + target, { method });
      assert.equal(response.status, status, `${method} ${target}`);
      await response.arrayBuffer();
    }
  });

  test("hands out nonces of 32 random bytes in base64url, never twice the same", bounded, async () => {
    const seen = new Set();
    for (let i = 0; i < 20; i++) {
      const { status, headers, body } = await getJson(party.url + "/nonce");
      assert.equal(status, 200);
      assert.equal(headers.get("cache-control"), "no-store");
      assert.match(body.nonce, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(Buffer.from(body.nonce, "base64url").length, 32);
      seen.add(body.nonce);
    }
    assert.equal(seen.size, 20);
  });

  test("verifies a genuine answer once: card presence proven, the holder from the signed files", bounded, async () => {
    const answer = await genuineAnswer(party);
    const first = await post(party, answer);
    assert.equal(first.status, 200);
    assert.equal(first.body.ok, true, JSON.stringify(first.body));
    assert.equal(first.body.cardPresence, "proven");
    assert.equal(first.body.holder.surname, "Dubois-Lefèvre", "the signed surname, not the flat member");
    assert.equal(first.body.holder.national_number, "88031524609");
    assert.equal("PHOTO_FILE" in first.body.holder, false, "the page has the photo already");
    // The same answer again is a replay.
    assert.deepEqual((await post(party, answer)).body, { ok: false, reason: "nonce-unknown" });
    // The proof member alone is accepted as the answer.
    const proofOnly = (await genuineAnswer(party)).proof;
    assert.equal((await post(party, proofOnly)).body.cardPresence, "proven");
  });

  test("a card without basic key passes with card presence not proven", bounded, async () => {
    const { body } = await post(party, await genuineAnswer(party, { basic: false }));
    assert.deepEqual({ ok: body.ok, cardPresence: body.cardPresence }, { ok: true, cardPresence: "not proven" });
  });

  // Each case: what is posted (made from a nonce this party issued, or not), and the verdict.
  const refusals = [
    ["a nonce it never issued", async () => answerDocument(makeProof({ origin: party.origin, nonce: newNonce() })),
     "nonce-unknown"],
    ["a proof whose nonce is not text", async () => {
      const answer = await genuineAnswer(party);
      answer.proof.nonce = 42;
      return answer;
    }, "nonce-unknown"],
    ["a failed read's document", async () =>
      ({ eidreader_version: "1.0.9", success: false, message: "Could not find any reader with a card inserted" }),
     "no-proof"],
    ["a proof made for another site", async () => {
      const nonce = await issue(party);
      return answerDocument(makeProof({ origin: "https://elsewhere.example", nonce }));
    }, "origin-mismatch"],
    ["a card signature over another nonce", async () => {
      const nonce = await issue(party);
      return answerDocument(makeProof({ origin: party.origin, nonce, basic: { nonce: newNonce() } }));
    }, "card-signature-invalid"],
    ["an identity file changed after signing", async () => {
      const answer = await genuineAnswer(party);
      const identity = Buffer.from(answer.proof.identity, "base64");
      identity[identity.indexOf("Dubois")] = "P".charCodeAt(0);
      answer.proof.identity = identity.toString("base64");
      return answer;
    }, "identity-signature-invalid"],
  ];
  for (const [name, make, reason] of refusals) {
    test(`refuses ${name}: ${reason}`, bounded, async () => {
      const { status, body } = await post(party, await make());
      assert.equal(status, 200);
      assert.equal(body.ok, false);
      assert.equal(body.reason, reason, JSON.stringify(body));
    });
  }

  test("a nonce is used by its first answer, even a refused one", bounded, async () => {
    const nonce = await issue(party);
    const elsewhere = answerDocument(makeProof({ origin: "https://elsewhere.example", nonce }));
    assert.equal((await post(party, elsewhere)).body.reason, "origin-mismatch");
    const genuine = answerDocument(makeProof({ origin: party.origin, nonce }));
    assert.deepEqual((await post(party, genuine)).body, { ok: false, reason: "nonce-unknown" });
  });

  test("refuses a body that is not a JSON object with 400, and one over the limit with 413", bounded, async () => {
    const held = party.nonces.size;
    for (const body of ["", "{", "not json", "[1,2]", "null", "\"text\"", "42"]) {
      const answer = await post(party, body);
      assert.equal(answer.status, 400, JSON.stringify(body));
      assert.equal(answer.body.reason, "bad-request");
    }
    // Said to be over the limit: refused on the header, before any body byte.
    const declared = await rawRequest(party, { "Content-Length": String(4096 * 16 + 1) }, () => {});
    assert.deepEqual({ status: declared.status, reason: declared.body.reason }, { status: 413, reason: "body-too-large" });
    // Streamed without a length: refused once the limit is passed, though the body never ends.
    const streamed = await rawRequest(party, { "Transfer-Encoding": "chunked" },
                                      (request) => request.write(" ".repeat(4096 * 16 + 1)));
    assert.deepEqual({ status: streamed.status, reason: streamed.body.reason }, { status: 413, reason: "body-too-large" });
    // At the limit exactly: read (and refused for what it is, not for its size).
    const atLimit = await post(party, " ".repeat(4096 * 16 - 2) + "[]");
    assert.deepEqual({ status: atLimit.status, reason: atLimit.body.reason }, { status: 400, reason: "bad-request" });
    assert.equal(party.nonces.size, held, "no nonce taken or issued by a bad body");
  });
});

describe("nonce expiry and the store's bound, on an injected clock", () => {
  let party;
  let clock = Date.now();
  before(async () => {
    party = await startRelyingParty({ port: 0, trustAnchors: [ROOT_PEM], now: () => clock, maxNonces: 3 });
  });
  after(() => party.close());

  test("a nonce is accepted up to five minutes after it was issued, not at five minutes", bounded, async () => {
    assert.equal(NONCE_LIFETIME_MS, 300000);
    const early = await genuineAnswer(party);
    const late = await genuineAnswer(party);
    clock += NONCE_LIFETIME_MS - 1;
    assert.equal((await post(party, early)).body.ok, true);
    clock += 1;
    assert.deepEqual((await post(party, late)).body, { ok: false, reason: "nonce-unknown" });
    assert.equal(party.nonces.size, 0, "the expired nonce is forgotten");
  });

  test("past its bound the store forgets the oldest nonce first", bounded, async () => {
    const answers = [];
    for (let i = 0; i < 4; i++) answers.push(await genuineAnswer(party));
    assert.equal(party.nonces.size, 3);
    assert.deepEqual((await post(party, answers[0])).body, { ok: false, reason: "nonce-unknown" });
    for (const answer of answers.slice(1)) assert.equal((await post(party, answer)).body.ok, true);
  });
});

describe("trust anchors", () => {
  const cases = [
    ["another root", { trustAnchors: [OTHER_ROOT_PEM] }, "certificate-untrusted"],
    ["the Belgian roots, the verifier's default", { trustAnchors: loadAnchors("belgian").trustAnchors },
     "certificate-untrusted"],
    ["the throwaway root, loaded from its file", { trustAnchors: loadAnchors(THROWAWAY_ROOT).trustAnchors }, "proven"],
  ];
  for (const [name, options, expected] of cases) {
    test(`a party trusting ${name}: ${expected}`, bounded, async () => {
      const party = await startRelyingParty({ port: 0, ...options });
      try {
        const { body } = await post(party, await genuineAnswer(party));
        assert.equal(body.ok ? body.cardPresence : body.reason, expected, JSON.stringify(body));
      } finally {
        await party.close();
      }
    });
  }

  test("anchors that are not certificates stop the start", bounded, async () => {
    await assert.rejects(startRelyingParty({ port: 0, trustAnchors: ["not a certificate"] }), TypeError);
  });
});

// The command line: its first line names the address; SIGTERM ends it.
function runCommand(args, { untilListening = true } = {}) {
  const child = spawn(process.execPath, [path.join(root, "examples/web/relying-party.mjs"), ...args],
                      { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (data) => (out += data));
  child.stderr.on("data", (data) => (err += data));
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  const listening = !untilListening ? null : new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address within 10 s: ${out} ${err}`)), 10000);
    child.stdout.on("data", () => {
      const match = out.match(/^Demo page with verified reads: (http:\/\/127\.0\.0\.1:\d+)\/$/m);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`exited (${code}): ${err}`));
    });
  });
  return { child, exited, listening, output: () => ({ out, err }) };
}

describe("the command", () => {
  test("--port 0 --anchors FILE: listens, names its origin and roots, serves, and stops on SIGTERM", bounded, async () => {
    const anchors = path.join(root, "tests/fixtures/proof/other-root.pem");
    const run = runCommand(["--port", "0", "--anchors", anchors]);
    try {
      const url = await run.listening;
      const { out } = run.output();
      assert.match(out, new RegExp(`proofs must name the origin ${url.replaceAll(".", "\\.")}\n`));
      assert.match(out, /trusted roots: .*other-root\.pem\n/);
      const party = { url, origin: url };
      const { body } = await post(party, await genuineAnswer(party));
      assert.equal(body.reason, "certificate-untrusted", "the roots named, not the default");
    } finally {
      run.child.kill("SIGTERM");
    }
    assert.equal(await run.exited, 0);
    assert.match(run.output().out, /refused: certificate-untrusted/);
  });

  test("the throwaway root by default, said to be for the virtual card only", bounded, async () => {
    const run = runCommand(["--port", "0"]);
    try {
      await run.listening;
      assert.match(run.output().out, /trusted roots: .*root\.pem \(the virtual card's throwaway root: never trust it on a real site\)/);
    } finally {
      run.child.kill("SIGTERM");
    }
    assert.equal(await run.exited, 0);
  });

  for (const [args, message] of [
    [["--port", "http"], /--port http: not a port number/],
    [["--port", "0", "--anchors", "/nonexistent/roots.pem"], /ENOENT/],
    [["--colour"], /Unknown option '--colour'/],
  ]) {
    test(`refuses ${args.join(" ")}`, bounded, async () => {
      const run = runCommand(args, { untilListening: false });
      let timer;
      const code = await Promise.race([run.exited, new Promise((resolve) => (timer = setTimeout(resolve, 10000, "running")))]);
      clearTimeout(timer);
      if (code === "running") run.child.kill("SIGKILL");
      assert.equal(code, 1);
      assert.match(run.output().err, message);
    });
  }
});
