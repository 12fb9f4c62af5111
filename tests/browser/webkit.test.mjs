// The demo page and the client module in WebKit, the engine under Safari: WebKitGTK's MiniBrowser
// driven by WebKitWebDriver (selenium-webdriver) on a private X server (Xvfb), against the real
// service reading the virtual card. WebKit has no local-network permission: what decides is mixed
// content (an https page calling http://localhost). Screenshots go to <build>/browser/webkit/.
import { after, before } from "node:test";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { Builder, By } from "selenium-webdriver";
import { PUBLIC_HOST, Service, bounded, makeCertificate, scratchFolder, screenshotFolder, sleep,
         startPageProxy, startPageServers } from "./lib/fixture.mjs";
import { loopbackCases, publicCases, verifiedCases } from "./lib/cases.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const scratch = scratchFolder();
const shots = screenshotFolder("webkit");
const service = new Service(scratch, path.join(shots, "quillane.log"));
fs.rmSync(path.join(shots, "webkitwebdriver.log"), { force: true });
let pages, proxy, xvfb, webDriver, browser, driver;

// A display of its own: Xvfb picks a free number and writes it to the descriptor given.
async function startXvfb() {
  const server = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x900x24"],
                       { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await Promise.race([
    new Promise((resolve) => server.stdio[3].once("data", (data) => resolve(`:${String(data).trim()}`))),
    sleep(10000).then(() => null),
  ]);
  if (!display) throw new Error("Xvfb gave no display within 10 s");
  return { server, display };
}

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// WebKitWebDriver starts MiniBrowser for a session; both end with the driver's process group.
async function startWebDriver(display) {
  const port = await freePort();
  const log = fs.openSync(path.join(shots, "webkitwebdriver.log"), "a");
  const server = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, DISPLAY: display }, stdio: ["ignore", log, log], detached: true });
  fs.closeSync(log);
  const stop = () => {
    try {
      process.kill(-server.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  };
  for (let attempt = 0; attempt < 100; attempt++) {
    try {
      await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(1000) });
      return { url: `http://127.0.0.1:${port}`, stop };
    } catch {
      await sleep(100);
    }
  }
  stop();
  throw new Error("WebKitWebDriver did not answer within 10 s");
}

function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not start within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A MiniBrowser session. Rarely, on a loaded machine, a session never starts: one more try.
async function startSession(display) {
  for (let attempt = 1; ; attempt++) {
    webDriver = await startWebDriver(display);
    const session = new Builder().usingServer(webDriver.url).withCapabilities({
      browserName: "MiniBrowser",
      // The throwaway certificate; WebKitGTK cannot be told to trust one key only.
      acceptInsecureCerts: true,
      // The page's public http origin goes through the proxy; everything else goes direct.
      proxy: { proxyType: "manual", httpProxy: `127.0.0.1:${proxy.port}`, noProxy: ["localhost", "127.0.0.1"] },
      "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
    }).build();
    try {
      return await withTimeout(session, 20000, "a MiniBrowser session");
    } catch (error) {
      webDriver.stop();
      if (attempt === 2) throw error;
      console.error(`${error.message}; trying once more`);
    }
  }
}

// fn(arg) runs in the page; its result (or its error) comes back as JSON.
function run(fn, arg) {
  const script = `const done = arguments[arguments.length - 1];
    (${fn})(arguments[0]).then(done, (error) => done({ pageError: String(error && error.stack || error) }));`;
  return browser.executeAsyncScript(script, arg ?? null).then((result) => {
    if (result && typeof result === "object" && "pageError" in result) throw new Error(result.pageError);
    return result;
  });
}

before(async () => {
  pages = await startPageServers(makeCertificate(scratch));
  proxy = await startPageProxy();
  await service.start();
  xvfb = await startXvfb();
  browser = await startSession(xvfb.display);
  await browser.manage().setTimeouts({ script: 30000, pageLoad: 20000, implicit: 0 });
  await browser.manage().window().setRect({ width: 880, height: 820 });
  driver = {
    engine: "webkit",
    goto: (url) => browser.get(url),
    run,
    click: (selector) => browser.findElement(By.css(selector)).click(),
    screenshot: async (file) => fs.writeFileSync(file, Buffer.from(await browser.takeScreenshot(), "base64")),
    setLoopbackPermission: null,
  };
}, bounded);

after(async () => {
  await browser?.quit().catch(() => {});
  webDriver?.stop();
  xvfb?.server.kill();
  await service.stop();
  pages?.close();
  proxy?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}, bounded);

loopbackCases({ driver: () => driver, service, pages: () => pages, shots: () => shots });

verifiedCases({ driver: () => driver, service, shots: () => shots });

publicCases({
  driver: () => driver, service, shots: () => shots,
  // WebKit has no notion of a public address: the https page is on 127.0.0.1 (the name would not
  // resolve here, and WebKitGTK's https proxying needs TLS to the proxy); the http page has the name.
  origins: () => ({ https: `https://127.0.0.1:${pages.httpsPort}`, http: `http://${PUBLIC_HOST}:${pages.httpPort}` }),
  paths: [
    { name: "the call is mixed content", page: "https", permission: null, serviceRunning: true,
      expect: "mixed-content", shot: "https-mixed-content.png" },
    { name: "the call is mixed content, service stopped", page: "https", permission: null,
      serviceRunning: false, expect: "mixed-content" },
    { name: "nothing asked", page: "http", permission: null, serviceRunning: true,
      expect: "card", shot: "http-public.png" },
    { name: "nothing asked, service stopped", page: "http", permission: null, serviceRunning: false,
      expect: "not-running-or-blocked" },
  ],
});
