// What every browser test needs besides the browser: the service reading the virtual card, the demo
// page served from its own origins, a throwaway certificate, the result document's schema, bounds.
//
// QUILLANE_BUILD: the build folder holding the service and the virtual card (default: build).
// Port 4001 is fixed: run one test file at a time, in a network namespace of its own.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import Ajv2020 from "ajv/dist/2020.js";

export const root = fileURLToPath(new URL("../../..", import.meta.url));
export const build = path.resolve(root, process.env.QUILLANE_BUILD || "build");
export const serviceUrl = "http://localhost:4001";
// The name under which the page is served on its "public" origins; the browsers resolve it to
// 127.0.0.1 (a resolver rule, a local domain, or a proxy), so no packet leaves the machine.
export const PUBLIC_HOST = "quillane-demo.test";

// Every test and hook ends within a minute, whatever the browser or the service does.
export const bounded = { timeout: 60000 };
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function scratchFolder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "quillane-browser-"));
}

export function screenshotFolder(engine) {
  const folder = path.join(build, "browser", engine === "chromium" ? "" : engine);
  fs.mkdirSync(folder, { recursive: true });
  for (const name of fs.readdirSync(folder)) {
    if (name.endsWith(".png")) fs.rmSync(path.join(folder, name));
  }
  return folder;
}

// ---- The service, reading the virtual card described in a file of the test's ----

export class Service {
  constructor(scratch, logFile) {
    this.cardFile = path.join(scratch, "card.txt");
    this.callLog = path.join(scratch, "card-calls.log");
    this.originsFile = path.join(scratch, "allowed-origins");
    this.allowedOrigins = null;
    this.logFile = logFile;
    this.process = null;
    this.useCard("sample\n");
    fs.rmSync(logFile, { force: true });
  }

  useCard(description) {
    fs.writeFileSync(this.cardFile, description);
  }

  // The administrator's list of allowed origins from the next start on; null: no list.
  allowOrigins(origins) {
    this.allowedOrigins = origins;
    if (origins) fs.writeFileSync(this.originsFile, origins.join("\n") + "\n");
  }

  // Card sessions the virtual card opened so far: one per read.
  sessionsOpened() {
    if (!fs.existsSync(this.callLog)) return 0;
    return fs.readFileSync(this.callLog, "utf8").split("\n").filter((line) => line.startsWith("C_OpenSession ")).length;
  }

  get running() {
    return this.process !== null && this.process.exitCode === null && this.process.signalCode === null;
  }

  // otherUser: the service runs as another user than the browser (uid 65534, as setpriv makes it),
  // as the service of another login on the same computer would.
  async start({ otherUser = false } = {}) {
    const log = fs.openSync(this.logFile, "a");
    const program = path.join(build, "src/service/quillane");
    const [command, args] = otherUser
      ? ["setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", program]]
      : [program, []];
    this.process = spawn(command, args, {
      env: {
        ...process.env,
        PYKCS11LIB: path.join(build, "virtual-card/libvirtual-card.so"),
        QUILLANE_VIRTUAL_CARD: this.cardFile,
        QUILLANE_VIRTUAL_CARD_LOG: this.callLog,
        ...(this.allowedOrigins ? { QUILLANE_TEST_ALLOWED_ORIGINS: this.originsFile } : {}),
      },
      stdio: ["ignore", "ignore", log],
    });
    fs.closeSync(log);
    const exited = new Promise((resolve) => this.process.once("exit", resolve));
    for (let attempt = 0; attempt < 100; attempt++) {
      if (await answers(serviceUrl + "/status")) return;
      const code = await Promise.race([exited, sleep(50).then(() => "running")]);
      if (code !== "running") throw new Error(`quillane exited (${code}); see ${this.logFile}`);
    }
    throw new Error("quillane did not answer /status within 5 s");
  }

  async stop() {
    if (!this.running) return;
    const exited = new Promise((resolve) => this.process.once("exit", resolve));
    this.process.kill("SIGTERM");
    if ((await Promise.race([exited, sleep(5000).then(() => "timeout")])) === "timeout") {
      this.process.kill("SIGKILL");
      await exited;
    }
  }

  // One read straight from the service, as the page would get it.
  async read() {
    const response = await fetch(serviceUrl + "/readeid", { signal: AbortSignal.timeout(15000) });
    return response.json();
  }
}

async function answers(url) {
  try {
    return (await fetch(url, { signal: AbortSignal.timeout(1000) })).ok;
  } catch {
    return false;
  }
}

// ---- The demo page: examples/web, whose quillane.js is the client module ----

const pageFolder = path.join(root, "examples/web");
const contentTypes = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript" };

function servePage(request, response) {
  const url = new URL(request.url, "http://page");
  if (url.pathname === "/embed") {
    response.writeHead(200, { "Content-Type": contentTypes[".html"] }).end(embeddingPage(url.searchParams));
    return;
  }
  const name = url.pathname.slice(1) || "index.html";
  const type = contentTypes[path.extname(name)];
  if (!type || name.includes("/")) {
    response.writeHead(404).end();
    return;
  }
  fs.readFile(path.join(pageFolder, name), (error, body) => {
    if (error) response.writeHead(404).end();
    else response.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" }).end(body);
  });
}

// /embed?src=URL&allow=FEATURES: a page that shows the page at URL in an iframe.
function embeddingPage(parameters) {
  const attribute = (value) => value.replace(/[&"<>]/g, (c) => `&#${c.charCodeAt(0)};`);
  const allow = parameters.has("allow") ? ` allow="${attribute(parameters.get("allow"))}"` : "";
  return `<!doctype html><title>Embedding</title><iframe src="${attribute(parameters.get("src") ?? "")}"${allow}` +
         ` width="860" height="700" style="border:0"></iframe>`;
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server.address().port;
}

// A self-signed certificate for PUBLIC_HOST and 127.0.0.1, made for this run only. `spki` is the
// base64 SHA-256 of its public key, which Chromium can be told to accept for this key alone.
export function makeCertificate(folder) {
  const key = path.join(folder, "page-key.pem");
  const cert = path.join(folder, "page-cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", `/CN=${PUBLIC_HOST}`,
    "-addext", `subjectAltName=DNS:${PUBLIC_HOST},IP:127.0.0.1`], { stdio: "ignore" });
  const publicKey = execFileSync("openssl", ["x509", "-in", cert, "-pubkey", "-noout"]);
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: publicKey });
  const spki = execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), spki };
}

// Four servers of the same page: on the loopback (the service's own address space), and over
// https (twice: a second origin to embed the page from) and plain http on ports the browser is
// told to treat as public addresses.
export async function startPageServers(certificate) {
  const servers = [http.createServer(servePage), https.createServer(certificate, servePage),
                   http.createServer(servePage), https.createServer(certificate, servePage)];
  const [loopbackPort, httpsPort, httpPort, embeddingPort] = await Promise.all(servers.map(listen));
  return {
    loopback: `http://127.0.0.1:${loopbackPort}`,
    httpsPort,
    httpPort,
    embeddingPort,
    close: () => servers.forEach((server) => server.close()),
  };
}

// A forward proxy for plain http that reaches PUBLIC_HOST, on 127.0.0.1, and nothing else: the
// page's public http origin for a browser that cannot be given a resolver rule. (Such a browser
// cannot resolve the name itself: with only the loopback up, the system resolver finds no address.)
export async function startPageProxy() {
  const proxy = http.createServer((request, response) => {
    const target = URL.canParse(request.url) ? new URL(request.url) : null;
    if (target?.hostname !== PUBLIC_HOST) {
      response.writeHead(403).end();
      return;
    }
    // A connection of its own for each request: a kept-alive one can be closed by the page server
    // (idle limit 5 s) just as it is reused (Node's agent lets it idle 5 s too), failing the request.
    const upstream = http.request({ host: "127.0.0.1", port: target.port, method: request.method,
      path: target.pathname + target.search, headers: request.headers, agent: false }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    upstream.on("error", (error) => {
      console.error(`page proxy: ${request.url}: ${error.message}`);
      if (response.headersSent) response.destroy();
      else response.writeHead(502, { "Content-Type": "text/plain" }).end(error.message);
    });
    request.pipe(upstream);
  });
  const port = await listen(proxy);
  return { port, close: () => proxy.close() };
}

// ---- The result document's schema ----

const schema = JSON.parse(fs.readFileSync(path.join(root, "docs/result-document.schema.json"), "utf8"));
const ajv = new Ajv2020({ allErrors: true });
export const validateDocument = ajv.compile(schema);

// Throws, naming every error, unless `document` is a result document.
export function assertResultDocument(document, what = "document") {
  if (!validateDocument(document)) {
    throw new Error(`${what} does not follow the schema: ${ajv.errorsText(validateDocument.errors)}\n` +
                    JSON.stringify(document).slice(0, 400));
  }
}

// ---- The diagnostics report's schema ----

const diagnosticsSchema = JSON.parse(fs.readFileSync(path.join(root, "docs/diagnostics.schema.json"), "utf8"));
export const validateDiagnostics = ajv.compile(diagnosticsSchema);

// Throws, naming every error, unless `report` is a diagnostics report.
export function assertDiagnosticsReport(report, what = "report") {
  if (!validateDiagnostics(report)) {
    throw new Error(`${what} does not follow the schema: ${ajv.errorsText(validateDiagnostics.errors)}\n` +
                    JSON.stringify(report).slice(0, 400));
  }
}

// The sample holder's card values of four characters or more: none may show in a report.
export function holderValues() {
  const document = JSON.parse(fs.readFileSync(path.join(root, "tests/fixtures/sample-card-document.json"), "utf8"));
  const own = ["eidreader_version", "eidreader_country", "message", "success"];
  return Object.entries(document).filter(([key, value]) => !own.includes(key) && typeof value === "string" &&
                                                           value.length >= 4 && !/[\u0000-\u001f]/.test(value));
}
