// The cases every engine runs, written once against a small driver that each engine's test file
// makes from its own automation library:
//   engine                          "chromium", "firefox" or "webkit"
//   goto(url)                       load a page and wait for it (openPage makes sure)
//   run(fn, arg)                    run the async function fn(arg) in the page; resolves to its JSON result
//   click(selector), screenshot(file)
//   setLoopbackPermission(origin, state)  the browser's local-network permission ("granted", "denied"),
//                                   or null where the browser has none
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { assertResultDocument, bounded, sleep } from "./fixture.mjs";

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

// One call of the client module in the page; the outcome as plain data.
export function moduleCall(driver, call, options = {}) {
  return driver.run(async ({ call, options }) => {
    const client = await import("/quillane.js");
    return client[call](options);
  }, { call, options });
}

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
