// Reads a Belgian eID card through the quillane service on this computer and shows the holder.
// The reading is the client module's (quillane.js, from clients/js): this file only shows its outcome.
// Served by the demo's own server (relying-party.mjs), the page also has that server verify the
// card's proof: it asks it for a one-time nonce, reads the card with it, and posts the answer back.
import { diagnostics, readCard, explain, photoObjectURL, watchCard } from "./quillane.js";

// ---- Showing the result. Card data is outside input: it is only ever set with textContent. ----

const button = document.getElementById("read");
const card = document.getElementById("card");
const verdict = document.getElementById("verdict");
let watching = null;  // the AbortController of the watch for a card, while there is one

button.addEventListener("click", () => read());

async function read() {
  stopWatching();
  button.disabled = true;
  card.hidden = true;
  showStatus("reading", "Reading the card…", "This takes a few seconds. Keep the card in the reader.");
  const nonce = await nonceFromServer();
  const outcome = await readCard(nonce ? { nonce } : {});
  if (outcome.kind === "card") {
    showCard(outcome.card);
    showStatus(null);
    if (nonce) await checkWithServer(outcome.answer);
  } else if (outcome.kind === "failed") {
    waitForCard(outcome);
  } else {
    showOutcome(outcome);
  }
  button.disabled = false;
}

// ---- Verification by the site's server (only when the page is served by relying-party.mjs) ----

// A fresh nonce for this read, or null when the page's server hands out none (any other server).
async function nonceFromServer() {
  try {
    const response = await fetch("nonce", { cache: "no-store" });
    if (!response.ok) return null;
    const { nonce } = await response.json();
    return typeof nonce === "string" ? nonce : null;
  } catch {
    return null;
  }
}

// What the server's refusal codes mean (docs/proof.md lists the verifier's).
const REFUSALS = {
  "nonce-unknown": "This site did not issue the challenge the answer carries, or it was used already or expired: " +
    "each answer counts once.",
  "no-proof": "The answer holds no proof.",
  "bad-request": "The server could not read the answer.",
  "body-too-large": "The answer is far larger than any card's.",
  "malformed-proof": "The proof is incomplete or malformed.",
  "version-unsupported": "The proof is of a version this site does not know.",
  "origin-mismatch": "The proof was made for another site.",
  "nonce-mismatch": "The proof was made for another challenge.",
  "certificate-untrusted": "The national register's certificate is not issued by a root this site trusts.",
  "certificate-not-valid-now": "The national register's certificate is not valid now.",
  "identity-signature-invalid": "The identity is not the one the national register signed.",
  "address-signature-invalid": "The address is not the one the national register signed.",
  "photo-hash-mismatch": "The photo is not the one the national register signed.",
  "card-signature-missing": "The card can answer this site's challenge, but the answer holds no card signature.",
  "basic-key-hash-mismatch": "The card key sent is not the one the national register signed.",
  "card-signature-invalid": "The card's answer to this site's challenge does not verify.",
};

async function checkWithServer(answer) {
  showVerdict("checking", "Checking with this site's server…", "");
  let result = null;
  try {
    const response = await fetch("verify", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(answer) });
    result = await response.json();
  } catch {
    // Shown below as unchecked.
  }
  if (result?.ok === true) {
    showVerdict("verified", "Verified by the national register", result.cardPresence === "proven"
      ? "Card presence proven: the card itself answered this site's one-time challenge."
      : "Card presence not proven: this card cannot answer a challenge, so a copy of its files would pass too.");
  } else if (result?.ok === false && typeof result.reason === "string") {
    showVerdict("refused", "Not verified", `${REFUSALS[result.reason] ?? "The server refused the proof."} (${result.reason})`,
                result.reason);
  } else {
    showVerdict("unchecked", "Not verified", "This site's server could not be asked to check the card.");
  }
}

// state: "checking", "verified", "refused", "unchecked", or null to hide the verdict.
function showVerdict(state, title = "", detail = "", reason = "") {
  verdict.hidden = state === null;
  verdict.dataset.state = state || "";
  verdict.dataset.reason = reason;
  document.getElementById("verdict-title").textContent = title;
  document.getElementById("verdict-detail").textContent = detail;
}

// A read failed, perhaps for want of a card: while no reader holds one, "Insert your card", and the
// read starts by itself as soon as one goes in. With a card in, the failure stands.
function waitForCard(failure) {
  const controller = new AbortController();
  watching = controller;
  const insert = () =>
    showStatus("insert", "Insert your card", failure.message + ". The card is read as soon as it is in the reader.");
  watchCard({
    signal: controller.signal,
    onChange: (event) => {
      if (event.type === "card-inserted") {
        read();
      } else if ((event.type === "snapshot" && event.cardPresent) || event.type === "watch-error" ||
                 (event.type === "disconnected" && !event.reconnecting)) {
        stopWatching();
        showOutcome(failure);
      } else if (!event.cardPresent && event.type !== "disconnected") {
        insert();
      }
    },
  });
}

function stopWatching() {
  watching?.abort();
  watching = null;
}

function showOutcome(outcome) {
  const { title, detail } = explain(outcome);
  showStatus(outcome.kind, title, detail);
}

// state: a name for the style (and for tests), or null to hide the status.
function showStatus(state, title = "", detail = "") {
  const status = document.getElementById("status");
  status.hidden = state === null;
  status.dataset.state = state || "";
  document.getElementById("status-title").textContent = title;
  document.getElementById("status-detail").textContent = detail;
}

function showCard(fields) {
  const text = (label) => fields[label] || "";
  const set = (id, value) => (document.getElementById(id).textContent = value);

  set("surname", text("surname"));
  const initial = text("first_letter_of_third_given_name");
  set("firstnames", text("firstnames") + (initial ? " " + initial + "." : ""));
  for (const label of ["date_of_birth", "location_of_birth", "nationality",
                       "address_street_and_number", "address_zip", "address_municipality",
                       "validity_begin_date", "validity_end_date"]) {
    set(label, text(label));
  }
  // Written as printed on the card: 88.03.15-246.09 and 592-1234567-32.
  set("national_number", text("national_number").replace(/^(\d\d)(\d\d)(\d\d)(\d{3})(\d\d)$/, "$1.$2.$3-$4.$5"));
  set("card_number", text("card_number").replace(/^(\d{3})(\d{7})(\d\d)$/, "$1-$2-$3"));
  showValidity(text("validity_end_date"));
  showPhoto(fields);
  showVerdict(null);
  card.hidden = false;
}

// The card's dates read DD.MM.YYYY.
function showValidity(endDate) {
  const badge = document.getElementById("validity");
  const parts = endDate.match(/^(\d\d)\.(\d\d)\.(\d{4})$/);
  badge.hidden = !parts;
  if (!parts) return;
  const lastDay = new Date(Number(parts[3]), Number(parts[2]) - 1, Number(parts[1]) + 1);
  const expired = lastDay <= new Date();
  badge.textContent = expired ? "Expired" : "Valid";
  badge.classList.toggle("expired", expired);
}

function showPhoto(card) {
  const photo = document.getElementById("photo");
  if (photo.src) URL.revokeObjectURL(photo.src);
  const url = photoObjectURL(card);
  photo.hidden = !url;
  document.getElementById("no-photo").hidden = Boolean(url);
  if (url) photo.src = url;
  else photo.removeAttribute("src");
}

// ---- Diagnostics: the service's report for a support desk, and a button that copies it ----

const diagnosticsButton = document.getElementById("diagnostics-show");
const copyButton = document.getElementById("diagnostics-copy");
const reportText = document.getElementById("diagnostics-report");
const diagnosticsState = document.getElementById("diagnostics-state");

diagnosticsButton.addEventListener("click", () => showDiagnostics());
copyButton.addEventListener("click", () => copyReport());

async function showDiagnostics() {
  diagnosticsButton.disabled = true;
  diagnosticsState.textContent = "Asking the service…";
  const outcome = await diagnostics();
  diagnosticsButton.disabled = false;
  if (outcome.kind !== "report") {
    const { title, detail } = explain(outcome);
    diagnosticsState.textContent = `${title}. ${detail}`;
    return;
  }
  const { service, module, readers, reads } = outcome.report;
  const set = (id, value) => (document.getElementById(id).textContent = value);
  set("diagnostics-service", `quillane ${service.version} on ${service.system} ${service.systemVersion} (${service.architecture})`);
  set("diagnostics-module", !module.answered ? `${module.path}: ${module.failure}`
    : module.library ? `${module.library.description} ${module.library.libraryVersion} (${module.path})`
    : `${module.path}: ${module.loads ? "C_Initialize answered " + module.initializeResult : "does not load"}`);
  set("diagnostics-readers", readers === null ? "unknown" : readers.length === 0 ? "none"
    : readers.map((reader) => `${reader.description}: ${reader.tokenPresent ? "card in" : "no card"}`).join("; "));
  set("diagnostics-reads", `${reads.succeeded} succeeded, ${reads.failed} failed` +
    (reads.lastFailure ? `; last failure: ${reads.lastFailure.message}` : ""));
  document.getElementById("diagnostics-summary").hidden = false;
  reportText.textContent = outcome.text;
  reportText.hidden = false;
  copyButton.hidden = false;
  diagnosticsState.textContent = "";
}

async function copyReport() {
  try {
    await navigator.clipboard.writeText(reportText.textContent);
    diagnosticsState.textContent = "Report copied";
  } catch {
    // No clipboard access (an insecure page, a denied permission): the report is selected instead.
    getSelection().selectAllChildren(reportText);
    diagnosticsState.textContent = "Report selected: copy it with Ctrl+C";
  }
}
