// Waits up to a minute for the service on localhost:4001 (or the port given), then saves one
// /readeid answer's body: node save-document.mjs FILE [ROUTE] [PORT] (ROUTE: /readeid by default).
// Exits 1 when the service never answers.
import fs from "node:fs";

const service = `http://localhost:${process.argv[4] ?? 4001}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function get(route) {
  const response = await fetch(service + route, { signal: AbortSignal.timeout(15000) });
  return response.text();
}

for (let attempt = 0; attempt < 120; attempt++) {
  try {
    await get("/status");
    fs.writeFileSync(process.argv[2], await get(process.argv[3] ?? "/readeid"));
    process.exit(0);
  } catch {
    await sleep(500);
  }
}
console.error("save-document: the service did not answer within a minute");
process.exit(1);
