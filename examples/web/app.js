// Reads a Belgian eID card through the quillane service on this computer and shows the holder.
// readCard() is the part to lift into your own page; the rest only shows what it returns.
"use strict";

const SERVICE = "http://localhost:4001";

// One card read. Resolves to the service's result document: "success" tells whether the card was
// read, "message" why not, and the card's fields stand beside them (surname, PHOTO_FILE, ...).
// Rejects with an Error whose name says why the service could not be asked:
// "BlockedByBrowser", "ServiceNotRunning" or "UnexpectedAnswer".
async function readCard() {
  let response;
  try {
    // A plain GET without custom headers: the browser sends it without a preflight request.
    response = await fetch(SERVICE + "/readeid");
  } catch {
    // The browser hides why a request failed; its permission for this computer's services is the
    // one thing that tells a blocked request from a service that is not running.
    const blocked = (await localServicesPermission()) === "denied";
    throw failure(blocked ? "BlockedByBrowser" : "ServiceNotRunning");
  }
  try {
    return await response.json();
  } catch {
    throw failure("UnexpectedAnswer");
  }
}

// The state of the browser's permission to reach services on this computer: "granted", "prompt",
// "denied", or "unknown" where the browser has no such permission.
async function localServicesPermission() {
  // Current Chromium-based browsers call it "loopback-network", earlier ones "local-network-access".
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // This browser does not know the name.
    }
  }
  return "unknown";
}

function failure(name) {
  const error = new Error(name);
  error.name = name;
  return error;
}

// ---- Showing the result. Card data is outside input: it is only ever set with textContent. ----

const UNREACHABLE = {
  BlockedByBrowser: [
    "Your browser blocked access to this computer",
    "This page needs your permission to reach the card reading service on this computer. " +
      "Allow it in the site settings (the icon left of the address), then try again.",
  ],
  ServiceNotRunning: [
    "The card reading service is not running",
    "Nothing answers at " + SERVICE + ". Start quillane on this computer, then try again.",
  ],
  UnexpectedAnswer: [
    "Unexpected answer",
    "Something other than the card reading service answers at " + SERVICE + ".",
  ],
};

const button = document.getElementById("read");
const card = document.getElementById("card");

button.addEventListener("click", async () => {
  button.disabled = true;
  card.hidden = true;
  showStatus("reading", "Reading the card…", "This takes a few seconds. Keep the card in the reader.");
  try {
    const result = await readCard();
    if (result.success) {
      showCard(result);
      showStatus(null);
    } else {
      showStatus("failed", "The card could not be read", result.message);
    }
  } catch (error) {
    const [title, detail] = UNREACHABLE[error.name] || ["The card could not be read", error.message];
    showStatus(error.name, title, detail);
  } finally {
    button.disabled = false;
  }
});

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
  showPhoto(text("PHOTO_FILE"));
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

// PHOTO_FILE is the card's JPEG in base64.
function showPhoto(base64) {
  const photo = document.getElementById("photo");
  photo.hidden = !base64;
  document.getElementById("no-photo").hidden = Boolean(base64);
  if (base64) photo.src = "data:image/jpeg;base64," + base64;
  else photo.removeAttribute("src");
}
