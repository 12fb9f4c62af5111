// Reads a Belgian eID card through the quillane service on this computer and shows the holder.
// The reading is the client module's (quillane.js, from clients/js): this file only shows its outcome.
import { readCard, explain, photoObjectURL, watchCard } from "./quillane.js";

// ---- Showing the result. Card data is outside input: it is only ever set with textContent. ----

const button = document.getElementById("read");
const card = document.getElementById("card");
let watching = null;  // the AbortController of the watch for a card, while there is one

button.addEventListener("click", () => read());

async function read() {
  stopWatching();
  button.disabled = true;
  card.hidden = true;
  showStatus("reading", "Reading the card…", "This takes a few seconds. Keep the card in the reader.");
  const outcome = await readCard();
  button.disabled = false;
  if (outcome.kind === "card") {
    showCard(outcome.card);
    showStatus(null);
  } else if (outcome.kind === "failed") {
    waitForCard(outcome);
  } else {
    showOutcome(outcome);
  }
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
