// The demo page and the client module in Debian's Chromium, driven by Playwright, against the real
// service reading the virtual card: on the page's loopback origin, and on origins Chromium treats as
// public (https with a throwaway certificate, plain http), where the local-network permission
// decides. Screenshots go to <build>/browser/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { PUBLIC_HOST, Service, assertDiagnosticsReport, bounded, holderValues, makeCertificate, scratchFolder,
         screenshotFolder, startPageServers } from "./lib/fixture.mjs";
import { loopbackCases, moduleCall, openPage, publicCases, readOnPage, verifiedCases } from "./lib/cases.mjs";

const scratch = scratchFolder();
const shots = screenshotFolder("chromium");
const service = new Service(scratch, path.join(shots, "quillane.log"));
let pages, context, page, driver, cdp;

before(async () => {
  const certificate = makeCertificate(scratch);
  pages = await startPageServers(certificate);
  // A real read takes seconds; the virtual card lingers so that the progress state can be seen.
  service.useCard("sample\nhang C_OpenSession 1500ms\n");
  await service.start();

  context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           // The page's public origins: a name of their own, resolved here, on ports Chromium
           // takes for public addresses, so calls to localhost meet the local-network checks.
           `--host-resolver-rules=MAP ${PUBLIC_HOST} 127.0.0.1`,
           "--ip-address-space-overrides=" + [pages.httpsPort, pages.httpPort, pages.embeddingPort]
             .map((port) => `127.0.0.1:${port}=public`).join(","),
           // Trust the throwaway certificate's key, and no other.
           `--ignore-certificate-errors-spki-list=${certificate.spki}`],
    viewport: { width: 880, height: 720 },
    timeout: 30000,
  });
  context.setDefaultTimeout(10000);
  page = context.pages()[0] || (await context.newPage());
  cdp = await context.newCDPSession(page);
  driver = {
    engine: "chromium",
    goto: (url) => page.goto(url),
    run: (fn, arg) => page.evaluate(fn, arg),
    click: (selector) => page.click(selector),
    screenshot: (file) => page.screenshot({ path: file, fullPage: true }),
    // Chromium 156 gates loopback calls with "loopback-network"; "local-network-access" set
    // alone no longer lets them through.
    setLoopbackPermission: (origin, setting) =>
      cdp.send("Browser.setPermission", { permission: { name: "loopback-network" }, setting, origin }),
  };
  await page.goto(pages.loopback + "/");
}, bounded);

after(async () => {
  await context?.close();
  await service.stop();
  pages?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}, bounded);

const screenshot = (name) => page.screenshot({ path: path.join(shots, name), fullPage: true });

// ---- The page on its loopback origin ----

test("reading shows progress, then the holder, photo and validity of the card", bounded, async () => {
  await page.click("#read");
  await page.waitForSelector('#status[data-state="reading"]', { state: "visible" });
  assert.equal(await page.isDisabled("#read"), true, "button disabled while reading");
  await screenshot("reading.png");

  await page.waitForSelector("#card", { state: "visible", timeout: 15000 });
  const shown = {};
  for (const id of ["surname", "firstnames", "date_of_birth", "location_of_birth", "nationality",
                    "national_number", "address_street_and_number", "address_zip",
                    "address_municipality", "card_number", "validity_begin_date", "validity_end_date"]) {
    shown[id] = await page.textContent("#" + id);
  }
  assert.deepEqual(shown, {
    surname: "Dubois-Lefèvre",
    firstnames: "Émilie Zoë M.",
    date_of_birth: "15 MARS 1988",
    location_of_birth: "Namur",
    nationality: "Belge",
    national_number: "88.03.15-246.09",
    address_street_and_number: "Rue de l'Exemple 42",
    address_zip: "5000",
    address_municipality: "Namur",
    card_number: "592-1234567-32",
    validity_begin_date: "01.02.2021",
    validity_end_date: "01.02.2031",
  });
  const photo = await page.$eval("#photo", (img) => ({
    shown: !img.hidden, width: img.naturalWidth, height: img.naturalHeight }));
  assert.deepEqual(photo, { shown: true, width: 140, height: 200 }, "sample photo decoded");
  assert.equal(await page.isHidden("#status"), true);
  assert.equal(await page.isEnabled("#read"), true, "button enabled again");
});

test("card values are shown as text, and nothing of an earlier card remains", bounded, async () => {
  const markup = '<img src=x onerror="window.injected=1">Smith';
  service.useCard(`data surname "${markup.replaceAll('"', '\\"')}"\n` +
                  "data firstnames Anna\ndata validity_end_date 01.02.2020\n");
  await page.click("#read");
  await page.waitForSelector("#card", { state: "visible", timeout: 15000 });
  const shown = await page.evaluate(() => ({
    surname: document.getElementById("surname").textContent,
    elementsInSurname: document.getElementById("surname").childElementCount,
    injected: window.injected === 1,
    photoShown: !document.getElementById("photo").hidden,
    photoSource: document.getElementById("photo").hasAttribute("src"),
    noPhotoShown: !document.getElementById("no-photo").hidden,
    nationalNumber: document.getElementById("national_number").textContent,
    validity: document.getElementById("validity").textContent,
  }));
  assert.deepEqual(shown, {
    surname: markup, elementsInSurname: 0, injected: false, photoShown: false, photoSource: false,
    noPhotoShown: true, nationalNumber: "", validity: "Expired" });
});

test("the Diagnostics view shows the report, without the holder, and copies it", bounded, async () => {
  service.useCard("sample\n");
  // One permission at a time: granting a list would deny every other, the loopback one among them.
  for (const name of ["clipboard-read", "clipboard-write"]) {
    await cdp.send("Browser.setPermission", { permission: { name }, setting: "granted", origin: pages.loopback });
  }
  await page.click("#read");
  await page.waitForSelector("#card", { state: "visible", timeout: 15000 });
  await page.click("#diagnostics-show");
  await page.waitForSelector("#diagnostics-report", { state: "visible", timeout: 45000 });
  const text = await page.textContent("#diagnostics-report");
  const report = JSON.parse(text);
  assertDiagnosticsReport(report, "the report on the page");
  assert.equal(report.module.library.description, "Quillane virtual eID card");
  assert.equal(report.readers[0].tokenPresent, true);
  assert.ok(report.reads.succeeded >= 1, "the read before is counted");
  const summary = await page.textContent("#diagnostics-summary");
  assert.match(summary, /Quillane virtual eID card 1\.0/);
  assert.match(summary, /Quillane virtual reader 0: card in/);
  const section = await page.textContent("#diagnostics");
  for (const [key, value] of holderValues()) assert.equal(section.includes(value), false, `${key} in the view`);
  assert.equal(await page.isVisible("#diagnostics-copy"), true);
  await screenshot("diagnostics.png");

  await page.evaluate(() => navigator.clipboard.writeText("before"));
  await page.click("#diagnostics-copy");
  await page.waitForFunction(() => document.getElementById("diagnostics-state").textContent === "Report copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
});

test("the Diagnostics view says so when the service is not running", bounded, async () => {
  await service.stop();
  try {
    await page.click("#diagnostics-show");
    await page.waitForFunction(() => /not running/.test(document.getElementById("diagnostics-state").textContent));
  } finally {
    await service.start();
  }
});

loopbackCases({ driver: () => driver, service, pages: () => pages, shots: () => shots });

test("a 64 KiB header field sent from a page leaves the service up, and the next read works", bounded, async () => {
  service.useCard("sample\n");
  // Content-Type is an allowed header, so the preflight passes and the long field is sent.
  await page.evaluate(async () => {
    try {
      await fetch("http://localhost:4001/status", {
        method: "POST", headers: { "Content-Type": "a".repeat(70000) }, body: "x" });
    } catch {
      // The service may refuse the field; it must only stay up.
    }
  });
  try {
    assert.equal(service.running, true, "the service is still running");
    const outcome = await moduleCall(driver, "readCard");
    assert.equal(outcome.kind, "card");
  } finally {
    if (!service.running) await service.start();
  }
});

test("a loopback page whose permission reads denied is told the browser blocked it", bounded, async () => {
  await service.stop();
  try {
    await driver.setLoopbackPermission(pages.loopback, "denied");
    const status = await readOnPage(driver);
    assert.equal(status.state, "blocked");
    assert.equal(status.title, "Your browser blocked access to this computer");
    await screenshot("blocked.png");
  } finally {
    await driver.setLoopbackPermission(pages.loopback, "prompt");
    await service.start();
  }
});

// ---- The page served by its relying party, which verifies the card's proof ----

verifiedCases({ driver: () => driver, service, shots: () => shots });

// ---- The page on public origins: the real local-network permission path ----

const publicOrigins = () => ({
  https: `https://${PUBLIC_HOST}:${pages.httpsPort}`,
  http: `http://${PUBLIC_HOST}:${pages.httpPort}`,
});

publicCases({
  driver: () => driver, service, origins: publicOrigins, shots: () => shots,
  paths: [
    // Headless Chromium shows no prompt: it answers it with a deny, which the page can read.
    { name: "the prompt, which headless Chromium denies", page: "https", permission: null,
      serviceRunning: true, expect: "blocked", shot: "https-prompt.png" },
    { name: "permission granted", page: "https", permission: "granted", serviceRunning: true,
      expect: "card", shot: "https-granted.png" },
    { name: "permission granted, service stopped", page: "https", permission: "granted",
      serviceRunning: false, expect: "not-running" },
    { name: "permission denied", page: "https", permission: "denied", serviceRunning: true,
      expect: "blocked", shot: "https-denied.png" },
    { name: "no permission can be asked", page: "http", permission: null, serviceRunning: true,
      expect: "insecure-page", shot: "http-public.png" },
  ],
});

test("Chromium refuses to grant the permission to a plain http page", bounded, async () => {
  await assert.rejects(driver.setLoopbackPermission(publicOrigins().http, "granted"),
                       /can't be granted in current context/);
});

// The administrator's list of allowed origins: one public https page on it, another not.
test("with an allow-list, a listed https page reads the card and another is told it is not allowed, " +
     "reading nothing even with a plain GET", bounded, async () => {
  const listed = publicOrigins().https;
  const other = `https://${PUBLIC_HOST}:${pages.embeddingPort}`;
  await service.stop();
  service.allowOrigins([listed]);
  service.useCard("sample\n");
  await service.start();
  try {
    for (const origin of [listed, other]) await driver.setLoopbackPermission(origin, "granted");
    await openPage(driver, listed + "/");
    const before = service.sessionsOpened();
    const read = await readOnPage(driver);
    assert.equal(read.cardShown, true, JSON.stringify(read));
    assert.equal(service.sessionsOpened(), before + 1);

    await openPage(driver, other + "/");
    const refusedBefore = service.sessionsOpened();
    const refused = await readOnPage(driver);
    assert.deepEqual({ state: refused.state, title: refused.title, cardShown: refused.cardShown },
                     { state: "not-allowed", title: "This site is not allowed on this computer", cardShown: false });
    await screenshot("not-allowed.png");
    assert.deepEqual(await moduleCall(driver, "serviceStatus"), { kind: "not-allowed" });
    // Requests that need no CORS, and carry no Origin, reach the service too: refused all the same.
    const sent = await page.evaluate(async () => {
      const opaque = await fetch("http://localhost:4001/readeid", { mode: "no-cors", cache: "no-store" });
      const image = await new Promise((resolve) => {
        const img = new Image();
        img.onload = img.onerror = () => resolve("done");
        img.src = "http://localhost:4001/readeid?image";
      });
      return { opaque: opaque.type, image };
    });
    assert.deepEqual(sent, { opaque: "opaque", image: "done" });
    assert.equal(service.sessionsOpened(), refusedBefore, "no card read for the refused page");
  } finally {
    await service.stop();
    service.allowOrigins(null);
    await service.start();
  }
});

// That nothing is read is the black-box suite's to show (caller_owner_test): here the service's user
// could not write the card's call log in this run's folder anyway.
test("a service of another user of this computer: the page says so", bounded, async (t) => {
  if (process.getuid() !== 0) return t.skip("running the service as another user takes root");
  await service.stop();
  await service.start({ otherUser: true });
  try {
    await openPage(driver, pages.loopback + "/");
    const refused = await readOnPage(driver);
    assert.deepEqual({ state: refused.state, title: refused.title, cardShown: refused.cardShown },
                     { state: "other-user", title: "This service belongs to another user of this computer",
                       cardShown: false });
    await screenshot("other-user.png");
    assert.deepEqual(await moduleCall(driver, "readCard"), { kind: "other-user" });
    assert.deepEqual(await moduleCall(driver, "serviceStatus"), { kind: "running" }, "/status answers everyone");
  } finally {
    await service.stop();
    await service.start();
  }
});

// The demo page inside an iframe of another public https origin: the permission that counts is the
// embedding page's.
const iframePaths = [
  { allow: "loopback-network", top: "granted", expect: "card", shot: "iframe-allowed.png" },
  { allow: null, top: "granted", expect: "card" },
  { allow: "loopback-network", top: "denied", expect: "blocked" },
];
for (const { allow, top, expect, shot } of iframePaths) {
  const name = `in a cross-origin iframe ${allow ? `with allow="${allow}"` : "without allow"}, ` +
               `the embedding page's permission ${top}: ${expect}`;
  test(name, bounded, async () => {
    const embedding = `https://${PUBLIC_HOST}:${pages.embeddingPort}`;
    await driver.setLoopbackPermission(embedding, top);
    await driver.setLoopbackPermission(publicOrigins().https, top === "granted" ? "denied" : "granted");
    const src = encodeURIComponent(publicOrigins().https + "/");
    await page.goto(`${embedding}/embed?src=${src}` + (allow ? `&allow=${allow}` : ""));
    const frame = page.frameLocator("iframe");
    await frame.locator("#read").click();
    await frame.locator('#status:not([hidden]):not([data-state="reading"]), #card:not([hidden])').waitFor();
    const seen = await frame.locator("body").evaluate(() =>
      (document.getElementById("card").hidden ? document.getElementById("status").dataset.state : "card"));
    assert.equal(seen, expect);
    if (shot) await screenshot(shot);
  });
}
