// The demo page and the client module in Debian's Firefox ESR, driven over WebDriver BiDi by
// Puppeteer, against the real service reading the virtual card: on the page's loopback origin, and
// on origins Firefox is told to treat as public (https, plain http), where its local-network
// permission ("loopback-network") decides. Screenshots go to <build>/browser/firefox/.
import { after, before } from "node:test";
import fs from "node:fs";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { PUBLIC_HOST, Service, bounded, makeCertificate, scratchFolder, screenshotFolder,
         startPageServers } from "./lib/fixture.mjs";
import { loopbackCases, publicCases, verifiedCases } from "./lib/cases.mjs";

const scratch = scratchFolder();
const shots = screenshotFolder("firefox");
const service = new Service(scratch, path.join(shots, "quillane.log"));
let pages, browser, page, driver;

before(async () => {
  pages = await startPageServers(makeCertificate(scratch));
  await service.start();
  browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless: true,
    // Firefox cannot be told to trust one key only: certificate errors are accepted for this run.
    acceptInsecureCerts: true,
    extraPrefsFirefox: {
      // Local network access checks on, with the prompt (the defaults of the current release).
      "network.lna.enabled": true,
      "network.lna.blocking": true,
      // The page's public origins: a name resolved to the loopback, on ports taken for public.
      "network.dns.localDomains": PUBLIC_HOST,
      "network.lna.address_space.public.override": `127.0.0.1:${pages.httpsPort},127.0.0.1:${pages.httpPort}`,
      // Nobody answers the prompt here: end it after 1.5 s instead of 5 min.
      "network.lna.prompt.timeout": 1500,
    },
    timeout: 60000,
  });
  page = (await browser.pages())[0] || (await browser.newPage());
  await page.setViewport({ width: 880, height: 720 });
  page.setDefaultTimeout(10000);
  driver = {
    engine: "firefox",
    goto: (url) => page.goto(url),
    run: (fn, arg) => page.evaluate(fn, arg),
    click: (selector) => page.click(selector),
    screenshot: (file) => page.screenshot({ path: file, fullPage: true }),
    // WebDriver BiDi's permissions module; Firefox knows the name "loopback-network".
    setLoopbackPermission: (origin, state) => browser.connection.send("permissions.setPermission", {
      descriptor: { name: "loopback-network" }, state, origin }),
  };
}, bounded);

after(async () => {
  await browser?.close();
  await service.stop();
  pages?.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}, bounded);

loopbackCases({ driver: () => driver, service, pages: () => pages, shots: () => shots });

verifiedCases({ driver: () => driver, service, shots: () => shots });

publicCases({
  driver: () => driver, service, shots: () => shots,
  origins: () => ({
    https: `https://${PUBLIC_HOST}:${pages.httpsPort}`,
    http: `http://${PUBLIC_HOST}:${pages.httpPort}`,
  }),
  paths: [
    // The call waits for the prompt's answer; unanswered, it fails when the prompt times out.
    { name: "the prompt, unanswered", page: "https", permission: null,
      serviceRunning: true, expect: "not-running-or-blocked", shot: "https-prompt.png" },
    { name: "permission granted", page: "https", permission: "granted", serviceRunning: true,
      expect: "card", shot: "https-granted.png" },
    { name: "permission granted, service stopped", page: "https", permission: "granted",
      serviceRunning: false, expect: "not-running" },
    { name: "permission denied", page: "https", permission: "denied", serviceRunning: true,
      expect: "blocked", shot: "https-denied.png" },
    { name: "the prompt, unanswered", page: "http", permission: null, serviceRunning: true,
      expect: "insecure-page", shot: "http-public.png" },
    { name: "permission granted", page: "http", permission: "granted", serviceRunning: true,
      expect: "card" },
  ],
});
