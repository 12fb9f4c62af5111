// Reads a Belgian eID card through the quillane service on the user's own computer.
// An ES module without dependencies; the types and the outcomes are described in quillane.d.ts.

export const DEFAULT_SERVICE = "http://localhost:4001";

// A real read takes a few seconds; a reader that never answers should not keep the page waiting.
const DEFAULT_READ_LIMIT_MS = 30000;
const DEFAULT_STATUS_LIMIT_MS = 3000;
// The service waits for the module up to its own read deadline (30 s) before it reports it hung.
const DEFAULT_DIAGNOSTICS_LIMIT_MS = 35000;

const FIXED_MEMBERS = ["eidreader_version", "success", "message", "eidreader_country"];

// The failure message of the 403 a service of another user of this computer answers to a card route.
const OTHER_USER_MESSAGE = "This service belongs to another user of this computer";

/**
 * One card read. Resolves to one outcome (its `kind` says which); rejects only when `signal`
 * aborts, with the signal's reason, as fetch does. With `nonce` (issued by the site's server), the
 * read asks for the card's proof too: the card outcome then carries `proof` and `answer`, the whole
 * answer to post to that server as it is.
 */
export async function readCard(options = {}) {
  const proofRead = options.nonce !== undefined && options.nonce !== null;
  const route = proofRead ? "/readeid/proof?nonce=" + encodeURIComponent(options.nonce) : "/readeid";
  const answer = await ask(route, options.timeout ?? DEFAULT_READ_LIMIT_MS, options);
  if (answer.outcome) return answer.outcome;
  const received = answer.body;
  if (!isObject(received) || typeof received.success !== "boolean" || typeof received.message !== "string") {
    return { kind: "unexpected-answer", detail: "not a result document" };
  }
  // The service refuses a malformed nonce with 400 and a failure document; the card was not read.
  if (proofRead && answer.status === 400 && !received.success) {
    return { kind: "nonce-refused", message: received.message, document: received };
  }
  if (!received.success) return { kind: "failed", message: received.message, document: received };
  if (proofRead && !isObject(received.proof)) {
    return { kind: "unexpected-answer", detail: "no proof in the answer (a service without proofs?)" };
  }
  const { proof, ...document } = received;
  const card = {};
  for (const [label, value] of Object.entries(document)) {
    if (!FIXED_MEMBERS.includes(label)) card[label] = value;
  }
  return proofRead ? { kind: "card", card, document, proof, answer: received } : { kind: "card", card, document };
}

/** Whether the service answers, without touching the card. */
export async function serviceStatus(options = {}) {
  const answer = await ask("/status", options.timeout ?? DEFAULT_STATUS_LIMIT_MS, options);
  if (answer.outcome) return answer.outcome;
  return isObject(answer.body) && answer.body.success === true
    ? { kind: "running" }
    : { kind: "unexpected-answer", detail: "not the service's status answer" };
}

/**
 * The service's diagnostics report (GET /diagnostics), for a support desk: the service, the module,
 * the readers, the reader process and the reads, with nothing that identifies the card holder.
 * `text` is the report as indented JSON, to copy into a support request.
 */
export async function diagnostics(options = {}) {
  const answer = await ask("/diagnostics", options.timeout ?? DEFAULT_DIAGNOSTICS_LIMIT_MS, options);
  if (answer.outcome) return answer.outcome;
  const report = answer.body;
  if (!isObject(report) || !isObject(report.service) || !isObject(report.module)) {
    return { kind: "unexpected-answer", detail: "not a diagnostics report (a service without diagnostics?)" };
  }
  return { kind: "report", report, text: JSON.stringify(report, null, 2) };
}

const CHANGES = ["reader-added", "reader-removed", "card-inserted", "card-removed"];

/**
 * Watches the card readers and their cards through the service's event stream (GET /events).
 * onChange gets a snapshot first, then one event per change, each with `cardPresent` (whether any
 * reader holds a card now); "watch-error" when the service could not look at the readers (a
 * snapshot follows once it can again); "disconnected" when the stream broke (`reconnecting`: the
 * browser comes back by itself, and a snapshot follows). Aborting `signal` closes the stream.
 */
export function watchCard({ onChange, signal, service = DEFAULT_SERVICE } = {}) {
  if (signal?.aborted) return;
  const source = new EventSource(service + "/events");
  let readers = new Map();
  const cardPresent = () => [...readers.values()].some((reader) => reader.card);
  const listen = (type, handle) =>
    source.addEventListener(type, (message) => {
      let data;
      try {
        data = JSON.parse(message.data);
      } catch {
        return;  // not an event of the service's
      }
      onChange(handle(data));
    });
  listen("snapshot", ({ readers: list }) => {
    readers = new Map(list.map((reader) => [reader.slot, reader]));
    return { type: "snapshot", readers: [...readers.values()], cardPresent: cardPresent() };
  });
  for (const type of CHANGES) {
    listen(type, (reader) => {
      if (type === "reader-removed") readers.delete(reader.slot);
      else readers.set(reader.slot, reader);
      return { type, reader, cardPresent: cardPresent() };
    });
  }
  listen("watch-error", ({ message }) => {
    readers = new Map();
    return { type: "watch-error", message, cardPresent: false };
  });
  source.addEventListener("error", () => {
    readers = new Map();
    onChange({ type: "disconnected", reconnecting: source.readyState !== EventSource.CLOSED, cardPresent: false });
  });
  signal?.addEventListener("abort", () => source.close(), { once: true });
}

/** An object URL of the card's photo (revoke it when done), or null when the card has none. */
export function photoObjectURL(card) {
  if (!card.PHOTO_FILE) return null;
  const bytes = Uint8Array.from(atob(card.PHOTO_FILE), (c) => c.charCodeAt(0));
  return URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
}

/** What to tell the user about an outcome: a title and one sentence of detail, in English. */
export function explain(outcome, service = DEFAULT_SERVICE) {
  const texts = {
    card: ["The card was read", ""],
    running: ["The card reading service is running", ""],
    report: ["The card reading service sent its diagnostics", ""],
    failed: ["The card could not be read", outcome.message],
    "nonce-refused": ["The card reading service refused this page's request",
      `${outcome.message}. The card was not read: this is a fault of the site, not of the card. ` +
        "Reload the page and try again; if it happens again, tell the site."],
    "not-running": ["The card reading service is not running",
      `Nothing answers at ${service}. Start quillane on this computer, then try again.`],
    blocked: ["Your browser blocked access to this computer",
      "This page needs your permission to reach the card reading service on this computer. " +
        "Allow it in the site settings (the icon left of the address), then try again."],
    "not-running-or-blocked": ["The card reading service could not be reached",
      "Make sure quillane is running on this computer. If your browser asked whether this page " +
        "may reach apps and services on this computer, allow it (in the site settings), then try again."],
    "not-allowed": ["This site is not allowed on this computer",
      "The administrator of this computer lets only certain sites read the eID card, and this site " +
        "is not one of them. Ask the administrator to allow it."],
    "other-user": ["This service belongs to another user of this computer",
      "Another user logged in on this computer runs the card reading service, and it reads only that " +
        "user's card. Have the other user log out, start quillane in your own session, then try again."],
    "mixed-content": ["This browser does not let this page reach the card reading service",
      "It blocks calls from secure (https) pages to the service on this computer. " +
        "Open this page in Chrome, Edge or Firefox."],
    "insecure-page": ["This page must be served over https",
      "Browsers let only secure (https) pages reach the card reading service on this computer."],
    timeout: ["The card reader did not answer in time",
      "Check that the card is inserted properly, then try again."],
    "unexpected-answer": ["Unexpected answer",
      `Something other than the card reading service answers at ${service}.`],
  };
  const [title, detail] = texts[outcome.kind] ?? ["Unknown outcome", String(outcome.kind)];
  return { title, detail };
}

// One plain GET (no custom header, so no CORS preflight: a preflight to /readeid reads the card
// too). Resolves to { body, status } or to { outcome } when there is no usable answer.
async function ask(route, limitMs, { service = DEFAULT_SERVICE, signal } = {}) {
  signal?.throwIfAborted();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  const forward = () => controller.abort();
  signal?.addEventListener("abort", forward, { once: true });
  const failed = async (unreachable) => {
    signal?.throwIfAborted();
    if (controller.signal.aborted) return { outcome: { kind: "timeout", after: limitMs } };
    if (!unreachable) return { outcome: { kind: "unexpected-answer", detail: "not JSON" } };
    const kind = await whyUnreachable(service, controller.signal);
    signal?.throwIfAborted();
    if (controller.signal.aborted) return { outcome: { kind: "timeout", after: limitMs } };
    return { outcome: { kind } };
  };
  try {
    let response;
    try {
      response = await fetch(service + route, { signal: controller.signal });
    } catch {
      return await failed(true);
    }
    // Where a refusal is readable: another user's service lets the page read why; an administrator's
    // refusal is readable outside a browser only (or by a page the browser lets read it).
    if (response.status === 403) {
      const refusal = await response.json().catch(() => null);
      return { outcome: { kind: refusal?.message === OTHER_USER_MESSAGE ? "other-user" : "not-allowed" } };
    }
    try {
      return { body: await response.json(), status: response.status };
    } catch {
      return await failed(false);  // something answered, but not with JSON
    }
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", forward);
  }
}

// Whether anything answers at all, asked without CORS: the answer stays opaque to the page, but it
// comes only when the service answered (a refused page's request reaches /status, never the card).
async function answersOpaquely(service, signal) {
  try {
    await fetch(service + "/status", { mode: "no-cors", cache: "no-store", signal });
    return true;
  } catch {
    return false;
  }
}

// The browser hides why a request failed. Its local-network permission, where a page may read it,
// tells a blocked request from a service that is not running.
async function whyUnreachable(service, signal) {
  const permission = await localNetworkPermission();
  // WebKit (Safari, every browser on iOS) blocks an https page's call to http://localhost as mixed
  // content before sending it: whether the service runs cannot matter.
  if (globalThis.location?.protocol === "https:" && service.startsWith("http:") && isWebKit()) {
    return "mixed-content";
  }
  // Browsers with local-network checks let only secure pages reach this computer (Chromium does
  // not even ask; Firefox asks, but a page there should not rely on it).
  if (globalThis.isSecureContext === false && permission !== "unknown") return "insecure-page";
  if (permission === "denied") return "blocked";
  // The browser let the call go: the service may have answered and refused this site. (With the
  // permission unanswered, a second call would only wait for the prompt again.)
  if ((permission !== "prompt" || pageIsOnThisComputer()) && (await answersOpaquely(service, signal))) {
    return "not-allowed";
  }
  if (permission === "granted" || pageIsOnThisComputer()) return "not-running";
  return "not-running-or-blocked";
}

// Safari's engine; Chromium's user agent names AppleWebKit/537.36, WebKit's AppleWebKit/605.
function isWebKit() {
  return /AppleWebKit\/60\d/.test(globalThis.navigator?.userAgent ?? "");
}

// "granted", "prompt", "denied", or "unknown" where the page may not read it (Safari, older browsers).
async function localNetworkPermission() {
  // "loopback-network": Chromium 145 and later, Firefox 153; "local-network-access": Chromium before 145.
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // This browser does not know the name.
    }
  }
  return "unknown";
}

// A page on this computer's loopback needs no permission to reach the service.
function pageIsOnThisComputer() {
  const host = globalThis.location?.hostname ?? "";
  return host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || /^127\./.test(host);
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
