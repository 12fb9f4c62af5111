// The demo page in Debian's Chromium, served from its own origin, calling the real service on
// localhost:4001 that reads the virtual card: the holder shown, a failed read, card values kept as
// text, the service stopped, and the browser refusing access. Screenshots go to <build>/browser/.
//
// QUILLANE_BUILD: the build folder holding the service and the virtual card (default: build).
// Port 4001 is fixed: run this alone in its own network namespace (scripts/test-browser does).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = fileURLToPath(new URL("../..", import.meta.url));
const build = path.resolve(root, process.env.QUILLANE_BUILD || "build");
const pageFolder = path.join(root, "examples/web");
const shots = path.join(build, "browser");
const serviceUrl = "http://localhost:4001";

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quillane-browser-"));
const cardFile = path.join(scratch, "card.txt");
let pageServer, pageOrigin, service, context, page;

// ---- The page's origin: a static server of examples/web ----

const contentTypes = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript" };

function servePage(request, response) {
  const name = new URL(request.url, "http://page").pathname.slice(1) || "index.html";
  const type = contentTypes[path.extname(name)];
  if (!type || name.includes("/")) {
    response.writeHead(404).end();
    return;
  }
  fs.readFile(path.join(pageFolder, name), (error, body) => {
    if (error) response.writeHead(404).end();
    else response.writeHead(200, { "Content-Type": type }).end(body);
  });
}

// ---- The service, reading the virtual card described in cardFile ----

function useCard(description) {
  fs.writeFileSync(cardFile, description);
}

async function startService() {
  const log = fs.openSync(path.join(shots, "quillane.log"), "a");
  service = spawn(path.join(build, "src/service/quillane"), [], {
    env: {
      ...process.env,
      PYKCS11LIB: path.join(build, "virtual-card/libvirtual-card.so"),
      QUILLANE_VIRTUAL_CARD: cardFile,
    },
    stdio: ["ignore", "ignore", log],
  });
  fs.closeSync(log);
  const exited = new Promise((resolve) => service.once("exit", resolve));
  for (let attempt = 0; attempt < 100; attempt++) {
    if (await answers(serviceUrl + "/status")) return;
    const code = await Promise.race([exited, sleep(50).then(() => "running")]);
    if (code !== "running") throw new Error(`quillane exited (${code}); see ${shots}/quillane.log`);
  }
  throw new Error("quillane did not answer /status within 5 s");
}

async function stopService() {
  if (!service || service.exitCode !== null || service.signalCode !== null) return;
  const exited = new Promise((resolve) => service.once("exit", resolve));
  service.kill("SIGTERM");
  if ((await Promise.race([exited, sleep(5000).then(() => "timeout")])) === "timeout") {
    service.kill("SIGKILL");
    await exited;
  }
}

async function answers(url) {
  try {
    return (await fetch(url, { signal: AbortSignal.timeout(1000) })).ok;
  } catch {
    return false;
  }
}

// Every test and hook ends within a minute, whatever the browser or the service does.
const bounded = { timeout: 60000 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Page helpers ----

async function clickRead() {
  await page.click("#read");
}

async function statusOf() {
  await page.waitForFunction(() => {
    const status = document.getElementById("status");
    return !status.hidden && status.dataset.state !== "reading";
  });
  return page.evaluate(() => ({
    state: document.getElementById("status").dataset.state,
    title: document.getElementById("status-title").textContent,
    detail: document.getElementById("status-detail").textContent,
    cardShown: !document.getElementById("card").hidden,
  }));
}

const textOf = (selector) => page.textContent(selector);

async function screenshot(name) {
  await page.screenshot({ path: path.join(shots, name), fullPage: true });
}

// ---- Set-up ----

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  fs.rmSync(path.join(shots, "quillane.log"), { force: true });

  pageServer = http.createServer(servePage);
  await new Promise((resolve) => pageServer.listen(0, "127.0.0.1", resolve));
  pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;

  // A real read takes seconds; the virtual card lingers so that the progress state can be seen.
  useCard("sample\nhang C_OpenSession 1500ms\n");
  await startService();

  context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 880, height: 720 },
    timeout: 30000,
  });
  context.setDefaultTimeout(10000);
  page = context.pages()[0] || (await context.newPage());
  await page.goto(pageOrigin + "/");
}, bounded);

after(async () => {
  await context?.close();
  await stopService();
  pageServer?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}, bounded);

// ---- The page ----

test("reading shows progress, then the holder, photo and validity of the card", bounded, async () => {
  await clickRead();
  await page.waitForSelector('#status[data-state="reading"]', { state: "visible" });
  assert.equal(await page.isDisabled("#read"), true, "button disabled while reading");
  await screenshot("reading.png");

  await page.waitForSelector("#card", { state: "visible", timeout: 15000 });
  const shown = {};
  for (const id of ["surname", "firstnames", "date_of_birth", "location_of_birth", "nationality",
                    "national_number", "address_street_and_number", "address_zip",
                    "address_municipality", "card_number", "validity_begin_date", "validity_end_date"]) {
    shown[id] = await textOf("#" + id);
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
  await screenshot("card.png");
});

test("a failed read shows the service's message and no card", bounded, async () => {
  useCard("no-slots\n");
  const answer = await (await fetch(serviceUrl + "/readeid")).json();
  assert.equal(answer.success, false);

  await clickRead();
  const status = await statusOf();
  assert.deepEqual(status, {
    state: "failed", title: "The card could not be read", detail: answer.message, cardShown: false });
  assert.notEqual(answer.message, "");
  await screenshot("failed.png");
});

test("card values are shown as text, and nothing of an earlier card remains", bounded, async () => {
  const markup = '<img src=x onerror="window.injected=1">Smith';
  useCard(`data surname "${markup.replaceAll('"', '\\"')}"\n` +
          "data firstnames Anna\ndata validity_end_date 01.02.2020\n");
  await clickRead();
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

test("with the service stopped, the page says it is not running", bounded, async () => {
  await stopService();
  await clickRead();
  const status = await statusOf();
  assert.equal(status.state, "ServiceNotRunning");
  assert.equal(status.title, "The card reading service is not running");
  assert.equal(status.cardShown, false);
  await screenshot("not-running.png");
});

test("when the browser denies access to this computer, the page says the browser blocked it", bounded, async () => {
  const session = await context.newCDPSession(page);
  await session.send("Browser.setPermission", {
    permission: { name: "loopback-network" }, setting: "denied", origin: pageOrigin });
  await clickRead();
  const status = await statusOf();
  assert.equal(status.state, "BlockedByBrowser");
  assert.equal(status.title, "Your browser blocked access to this computer");
  await screenshot("blocked.png");
});
