// The cases every engine runs, written once against a small driver that each engine's test file
// makes from its own automation library:
//   engine                          "chromium", "firefox" or "webkit"
//   goto(url)                       load a page and wait for it (openPage makes sure)
//   run(fn, arg)                    run the async function fn(arg) in the page; resolves to its JSON result
//   click(selector), screenshot(file)
//   setLoopbackPermission(origin, state)  the browser's local-network permission ("granted", "denied"),
//                                   or null where the browser has none
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { verifyProof } from "../../../clients/js/verify-proof.js";
import { loadAnchors, startRelyingParty } from "../../../examples/web/relying-party.mjs";
import { assertResultDocument, bounded, root, sleep } from "./fixture.mjs";

const SAMPLE_SHOWN = {
  surname: "Dubois-Lefèvre",
  firstnames: "Émilie Zoë M.",
  national_number: "88.03.15-246.09",
  card_number: "592-1234567-32",
  validity_end_date: "01.02.2031",
};

// The page's status box and card once a read has ended (the status not "reading"). The wait outlasts
// the client module's own read limit (30 s), so a read that hangs shows as its "timeout" outcome.
export async function pageAfterRead(driver) {
  const until = Date.now() + 40000;
  let seen;
  while (Date.now() < until) {
    seen = await driver.run(async () => {
      const status = document.getElementById("status");
      const text = (id) => document.getElementById(id).textContent;
      return {
        state: status.hidden ? null : status.dataset.state,
        title: status.hidden ? "" : text("status-title"),
        detail: status.hidden ? "" : text("status-detail"),
        cardShown: !document.getElementById("card").hidden,
        buttonEnabled: !document.getElementById("read").disabled,
      };
    });
    if (seen.buttonEnabled && seen.state !== "reading" && (seen.state !== null || seen.cardShown)) return seen;
    await sleep(100);
  }
  // Which of the page's scripts arrived: tells a page whose script never ran from a lost click.
  const scripts = await driver.run(async () => performance.getEntriesByType("resource")
    .filter((entry) => entry.name.endsWith(".js"))
    .map((entry) => `${new URL(entry.name).pathname} ${Math.round(entry.duration)} ms`));
  throw new Error(`the page did not finish its read within 40 s: ${JSON.stringify(seen)}; ` +
                  `scripts loaded: ${JSON.stringify(scripts)}`);
}

// Loads the page at `url` and waits until it has loaded whole, its scripts run. A driver's own wait
// may end early (WebKit's can end while the page is still "interactive", before its module scripts
// have run): a click then reaches the page before, or a page without its handlers. A page counts
// when it began after the load was asked for (this machine's clock, ms), so that one on the same
// address as the page before is told from it.
export async function openPage(driver, url) {
  const asked = Date.now();
  await driver.goto(url);
  const origin = new URL(url).origin;
  const until = Date.now() + 10000;
  let seen;
  while (Date.now() < until) {
    seen = await driver.run(async () => ({
      origin: location.origin, readyState: document.readyState, began: performance.timeOrigin }));
    // The page's clock may round its start to a few milliseconds.
    const fresh = seen.began >= asked - 20;
    if (seen.origin === origin && seen.readyState === "complete" && fresh) return;
    await sleep(100);
  }
  throw new Error(`${url}, asked for at ${asked}, did not load within 10 s: ${JSON.stringify(seen)}`);
}

export async function readOnPage(driver) {
  await driver.click("#read");
  return pageAfterRead(driver);
}

export async function cardShown(driver) {
  return driver.run(async () => {
    const shown = {};
    for (const id of ["surname", "firstnames", "national_number", "card_number", "validity_end_date"]) {
      shown[id] = document.getElementById(id).textContent;
    }
    const photo = document.getElementById("photo");
    return { shown, photo: { hidden: photo.hidden, width: photo.naturalWidth, height: photo.naturalHeight } };
  });
}

// One call of the client module in the page; the outcome as plain data. Passed as JSON text: an
// object met twice (a proof outcome's proof is also in its answer) would reach the test through
// WebDriver BiDi as a reference that Puppeteer leaves undefined.
export async function moduleCall(driver, call, options = {}) {
  return JSON.parse(await driver.run(async ({ call, options }) => {
    const client = await import("/quillane.js");
    return JSON.stringify(await client[call](options));
  }, { call, options }));
}

// The virtual card's signed files come from this throwaway national register's root.
const THROWAWAY_ROOT = fs.readFileSync(path.join(root, "tests/fixtures/proof/root.pem"), "utf8");
const NONCE_REFUSED = "The nonce must be 16 to 64 bytes of base64url";

// The verifier's verdict on an answer, without the photo.
function verdictOn(answer, origin, nonce) {
  const verdict = verifyProof(answer, { origin, nonce, trustAnchors: [THROWAWAY_ROOT] });
  if (verdict.holder) delete verdict.holder.PHOTO_FILE;
  return verdict;
}

// Nonces the service refuses. The fragment's "#" is refused only when the module encodes it (sent
// as it stands, it would end the URL and leave a valid nonce).
const refusedNonces = [
  { name: "too short", nonce: "AAECAwQFBgcICQ" },
  { name: "padded", nonce: "AAECAwQFBgcICQoLDA0ODw==" },
  { name: "with a fragment", nonce: "AAECAwQFBgcICQoLDA0ODw#x" },
];

// A failure document whose "message" was made by the virtual card's fault.
const faults = [
  { name: "no reader with a card", card: "no-slots\n",
    message: "Could not find any reader with a card inserted" },
  { name: "the slot list fails", card: "sample\nfail C_GetSlotList first CKR_DEVICE_ERROR\n",
    message: "Error getting slot list: pkcs11: 0x30: CKR_DEVICE_ERROR" },
  { name: "initialisation fails", card: "sample\nfail C_Initialize CKR_GENERAL_ERROR\n",
    message: "Middleware not properly installed or initialized: pkcs11: 0x5: CKR_GENERAL_ERROR" },
  { name: "a vendor code while searching certificates",
    card: "sample\nfail C_FindObjects certificate 0x80000001\n",
    message: "Error finding certificate objects: pkcs11: 0x80000001: " },
];

/**
 * The cases on the page's own loopback origin: the card, failed reads, the client module's
 * outcomes (card fault, time limit), the service stopped. Leaves the service running.
 */
export function loopbackCases({ driver: getDriver, service, pages, shots }) {
  const shot = (name) => getDriver().screenshot(path.join(shots(), name));

  test("the demo page shows the sample card's holder and photo", bounded, async () => {
    const driver = getDriver();
    service.useCard("sample\n");
    await openPage(driver, pages().loopback + "/");
    const status = await readOnPage(driver);
    assert.equal(status.cardShown, true, JSON.stringify(status));
    assert.equal(status.state, null, "no status beside the card");
    const { shown, photo } = await cardShown(driver);
    assert.deepEqual(shown, SAMPLE_SHOWN);
    assert.deepEqual(photo, { hidden: false, width: 140, height: 200 }, "sample photo decoded");
    await shot("card.png");
  });

  test("the client module gives the card, typed fields and the document", bounded, async () => {
    const outcome = await moduleCall(getDriver(), "readCard");
    assert.equal(outcome.kind, "card");
    assertResultDocument(outcome.document, "the sample card's document");
    assert.equal(outcome.card.surname, "Dubois-Lefèvre");
    assert.equal(outcome.card.chip_number, "98538ae5affe24ecdf019348aa6c9c51");
    assert.equal("success" in outcome.card || "message" in outcome.card, false, "only card fields in card");
    const url = await getDriver().run(async () => {
      const { readCard, photoObjectURL } = await import("/quillane.js");
      const read = await readCard();
      const image = new Image();
      image.src = photoObjectURL(read.card);
      await image.decode();
      return { scheme: image.src.split(":")[0], width: image.naturalWidth,
               none: photoObjectURL({ surname: "x" }) };
    });
    assert.deepEqual(url, { scheme: "blob", width: 140, none: null });
  });

  test("a failed read with a card in shows the service's message and no card", bounded, async () => {
    service.useCard("sample\nfail C_FindObjects data CKR_DEVICE_ERROR\n");
    const status = await readOnPage(getDriver());
    assert.deepEqual(
      { state: status.state, title: status.title, detail: status.detail, cardShown: status.cardShown },
      { state: "failed", title: "The card could not be read",
        detail: "Error finding data objects: pkcs11: 0x30: CKR_DEVICE_ERROR", cardShown: false });
    await shot("failed.png");
  });

  test("without a card the page asks for one, and reads it by itself the moment it goes in", bounded, async () => {
    const driver = getDriver();
    const present = service.cardFile + ".present";
    fs.rmSync(present, { force: true });
    service.useCard(`slot token-present-file=${present}\nsample\n`);
    await openPage(driver, pages().loopback + "/");
    const status = await readOnPage(driver);
    assert.deepEqual(
      { state: status.state, title: status.title, detail: status.detail, cardShown: status.cardShown },
      { state: "insert", title: "Insert your card",
        detail: "Could not find any reader with a card inserted. The card is read as soon as it is in the reader.",
        cardShown: false });
    await shot("insert-your-card.png");
    fs.writeFileSync(present, "");
    for (let attempt = 0; attempt < 200 && !(await cardShown(driver)).shown.surname; attempt++) await sleep(100);
    const shown = await cardShown(driver);
    assert.deepEqual(shown.shown, SAMPLE_SHOWN, "the card read without a click");
    await shot("card-inserted.png");
    fs.rmSync(present, { force: true });
  });

  for (const fault of faults) {
    test(`client module, card fault (${fault.name}): the failure and the service's message`, bounded, async () => {
      service.useCard(fault.card);
      const outcome = await moduleCall(getDriver(), "readCard");
      assert.equal(outcome.kind, "failed");
      assert.equal(outcome.message, fault.message);
      assertResultDocument(outcome.document, `failure document (${fault.name})`);
    });
  }

  test("client module, a hanging card: the time limit, and the service still answers after", bounded, async () => {
    service.useCard("sample\nhang C_OpenSession 2500ms\n");
    const outcome = await moduleCall(getDriver(), "readCard", { timeout: 400 });
    assert.deepEqual(outcome, { kind: "timeout", after: 400 });
    assert.deepEqual(await moduleCall(getDriver(), "serviceStatus"), { kind: "running" });
  });

  test("client module: something else answering at the service's address is an unexpected answer", bounded, async () => {
    // The page's own server answers 404 without JSON there.
    const options = { service: pages().loopback };
    assert.deepEqual(await moduleCall(getDriver(), "readCard", options),
                     { kind: "unexpected-answer", detail: "not JSON" });
    assert.deepEqual(await moduleCall(getDriver(), "serviceStatus", options),
                     { kind: "unexpected-answer", detail: "not JSON" });
  });

  test("client module: aborting the caller's signal rejects the read", bounded, async () => {
    service.useCard("sample\nhang C_OpenSession 1500ms\n");
    const result = await getDriver().run(async () => {
      const { readCard } = await import("/quillane.js");
      const controller = new AbortController();
      setTimeout(() => controller.abort(new Error("left the page")), 100);
      try {
        return { resolved: await readCard({ signal: controller.signal }) };
      } catch (error) {
        return { rejected: error.message };
      }
    });
    assert.deepEqual(result, { rejected: "left the page" });
  });

  test("client module, a read with a nonce: the card, its proof for this page's origin and nonce, the whole answer",
       bounded, async () => {
    service.useCard("sample\n");
    const nonce = crypto.randomBytes(32).toString("base64url");
    const outcome = await moduleCall(getDriver(), "readCard", { nonce });
    assert.equal(outcome.kind, "card", JSON.stringify(outcome).slice(0, 300));
    assertResultDocument(outcome.document, "the document beside the proof");
    assert.equal("proof" in outcome.card, false, "only card fields in card");
    assert.deepEqual(outcome.answer, { ...outcome.document, proof: outcome.proof });
    assert.deepEqual({ origin: outcome.proof.origin, nonce: outcome.proof.nonce }, { origin: pages().loopback, nonce });
    const verdict = verdictOn(outcome.answer, pages().loopback, nonce);
    assert.deepEqual({ ok: verdict.ok, cardPresence: verdict.cardPresence, surname: verdict.holder?.surname },
                     { ok: true, cardPresence: "proven", surname: outcome.card.surname }, JSON.stringify(verdict));
  });

  for (const { name, nonce } of refusedNonces) {
    test(`client module, a nonce the service refuses (${name}): nonce-refused, and explain() says so`, bounded, async () => {
      const before = service.sessionsOpened();
      const { outcome, explained } = await getDriver().run(async (nonce) => {
        const { readCard, explain } = await import("/quillane.js");
        const outcome = await readCard({ nonce });
        return { outcome, explained: explain(outcome) };
      }, nonce);
      assert.equal(outcome.kind, "nonce-refused", JSON.stringify(outcome).slice(0, 300));
      assert.equal(outcome.message, NONCE_REFUSED);
      assertResultDocument(outcome.document, "the refusal");
      assert.equal(explained.title, "The card reading service refused this page's request");
      assert.match(explained.detail, new RegExp(`^${NONCE_REFUSED}\\. The card was not read`));
      assert.equal(service.sessionsOpened(), before, "no card read for a refused nonce");
    });
  }

  test("client module, a failed read with a nonce: the failure, no proof", bounded, async () => {
    service.useCard("no-slots\n");
    const outcome = await moduleCall(getDriver(), "readCard", { nonce: crypto.randomBytes(16).toString("base64url") });
    assert.deepEqual(outcome, { kind: "failed", message: "Could not find any reader with a card inserted",
      document: { eidreader_version: "1.0.9", success: false, message: "Could not find any reader with a card inserted" } });
    service.useCard("sample\n");
  });

  test("with the service stopped, the page says it is not running", bounded, async () => {
    await service.stop();
    try {
      const status = await readOnPage(getDriver());
      assert.equal(status.state, "not-running", JSON.stringify(status));
      assert.equal(status.title, "The card reading service is not running");
      assert.equal(status.cardShown, false);
      assert.deepEqual(await moduleCall(getDriver(), "serviceStatus"), { kind: "not-running" });
      await shot("not-running.png");
    } finally {
      service.useCard("sample\n");
      await service.start();
    }
  });
}

/**
 * The page on origins the browser treats as public: `paths` is a table of
 * { name, page: "https" | "http", permission: "granted" | "denied" | null, serviceRunning, expect, shot },
 * `expect` the outcome kind the demo page shows ("card" when it shows the card).
 */
export function publicCases({ driver: getDriver, service, origins, shots, paths }) {
  for (const path_ of paths) {
    test(`the page over ${path_.page} on its public origin, ${path_.name}: ${path_.expect}`, bounded, async () => {
      const driver = getDriver();
      const origin = origins()[path_.page];
      if (path_.permission) await driver.setLoopbackPermission(origin, path_.permission);
      service.useCard("sample\n");
      if (!path_.serviceRunning) await service.stop();
      try {
        await openPage(driver, origin + "/");
        const status = await readOnPage(driver);
        const seen = status.cardShown ? "card" : status.state;
        if (path_.shot) await driver.screenshot(path.join(shots(), path_.shot));
        assert.equal(seen, path_.expect, JSON.stringify(status));
        if (seen === "card") assert.deepEqual((await cardShown(driver)).shown, SAMPLE_SHOWN);
      } finally {
        if (!service.running) await service.start();
      }
    });
  }
}

// A screenshot of the page as it is now: WebKit's can show a frame painted before the last change
// (a verdict still "checking", the button still disabled) until the page has painted again.
async function screenshotAfterPaint(driver, file) {
  await driver.run(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)))));
  await driver.screenshot(file);
}

// What the page shows of its server's verdict.
function verdictShown(driver) {
  return driver.run(async () => {
    const verdict = document.getElementById("verdict");
    return { hidden: verdict.hidden, state: verdict.dataset.state, reason: verdict.dataset.reason,
             title: document.getElementById("verdict-title").textContent,
             detail: document.getElementById("verdict-detail").textContent };
  });
}

/**
 * The demo page served by its relying party (examples/web/relying-party.mjs), which verifies the
 * card's proof: one trusting the virtual card's throwaway root, one trusting the Belgian roots only.
 */
export function verifiedCases({ driver: getDriver, service, shots }) {
  describe("the demo page served by its relying party", () => {
    let party, belgianParty;
    before(async () => {
      party = await startRelyingParty({ port: 0, trustAnchors: [THROWAWAY_ROOT] });
      belgianParty = await startRelyingParty({ port: 0, trustAnchors: loadAnchors("belgian").trustAnchors });
    }, bounded);
    after(async () => {
      await party?.close();
      await belgianParty?.close();
    }, bounded);

    test("the page shows the holder verified by the national register, card presence proven", bounded, async () => {
      const driver = getDriver();
      service.useCard("sample\n");
      await openPage(driver, party.url + "/");
      const status = await readOnPage(driver);
      assert.deepEqual({ cardShown: status.cardShown, state: status.state }, { cardShown: true, state: null },
                       JSON.stringify(status));
      assert.deepEqual((await cardShown(driver)).shown, SAMPLE_SHOWN);
      assert.deepEqual(await verdictShown(driver), {
        hidden: false, state: "verified", reason: "", title: "Verified by the national register",
        detail: "Card presence proven: the card itself answered this site's one-time challenge." });
      assert.equal(party.nonces.size, 0, "the read's nonce was used");
      await screenshotAfterPaint(driver, path.join(shots(), "verified.png"));
    });

    test("the server refuses the same answer posted twice, and an answer moved to another nonce", bounded, async () => {
      service.useCard("sample\n");
      const verdicts = await getDriver().run(async () => {
        const { readCard } = await import("/quillane.js");
        const nonce = async () => (await (await fetch("/nonce")).json()).nonce;
        const verify = async (answer) =>
          (await fetch("/verify", { method: "POST", body: JSON.stringify(answer) })).json();
        const read = await readCard({ nonce: await nonce() });
        if (read.kind !== "card") return { read };
        const first = await verify(read.answer);
        const replayed = await verify(read.answer);
        // The card signed the first nonce; the answer now names a second one, issued and unused.
        const moved = { ...read.answer, proof: { ...read.answer.proof, nonce: await nonce() } };
        return { first: first.ok && first.cardPresence, replayed, moved: await verify(moved) };
      });
      assert.deepEqual(verdicts, {
        first: "proven",
        replayed: { ok: false, reason: "nonce-unknown" },
        moved: { ok: false, reason: "card-signature-invalid" },
      });
    });

    test("the page shows a refusal: a server trusting only the Belgian roots does not take the virtual card",
         bounded, async () => {
      const driver = getDriver();
      service.useCard("sample\n");
      await openPage(driver, belgianParty.url + "/");
      const status = await readOnPage(driver);
      assert.equal(status.cardShown, true, JSON.stringify(status));
      assert.deepEqual(await verdictShown(driver), {
        hidden: false, state: "refused", reason: "certificate-untrusted", title: "Not verified",
        detail: "The national register's certificate is not issued by a root this site trusts. (certificate-untrusted)" });
      await screenshotAfterPaint(driver, path.join(shots(), "verify-refused.png"));
    });

    test("the page's content policy keeps its calls to its own server and the service", bounded, async () => {
      const driver = getDriver();
      await openPage(driver, party.url + "/");
      const blocked = await driver.run(async () => {
        try {
          await fetch("http://127.0.0.1:4001/status");
          return false;
        } catch {
          return true;
        }
      });
      assert.equal(blocked, true, "a call outside the policy's connect-src fails");
    });
  });
}
