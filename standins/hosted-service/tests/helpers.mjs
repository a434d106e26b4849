// The service's request handler on a free port over a temporary state directory, with a clock
// the test moves, and a raw HTTP client that can send any Host, method and body.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { once } from "node:events";
import { createApp } from "../lib/app.mjs";
import { prepareStateDirectory, Store } from "../lib/store.mjs";

export const publicOrigin = "http://localhost:47080";

export function temporaryDirectory(t, prefix = "hosted-service-") {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export async function startApp(t, { updatesDirectory = null } = {}) {
  const dir = temporaryDirectory(t);
  const stateDirectory = path.join(dir, "state");
  if (prepareStateDirectory(stateDirectory) !== null) throw new Error("no state directory");
  const { store } = Store.open(stateDirectory);
  const logs = [];
  let now = Date.UTC(2025, 0, 1);
  let app;
  const server = http.createServer((req, res) => app(req, res));
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  const assets = {
    "app.css": { type: "text/css; charset=utf-8", bytes: Buffer.from("body{}") },
    "pairing.js": { type: "text/javascript; charset=utf-8", bytes: Buffer.from("0") },
  };
  app = createApp({
    store, publicOrigin, listenOrigin: origin, updatesDirectory, assets, clock: () => now,
    log: (event, fields = {}) => logs.push(JSON.stringify({ event, ...fields })),
  });
  return { origin, store, logs, stateDirectory, advance: (ms) => { now += ms; }, now: () => now };
}

// One request; resolves to {status, headers, body (text)}.
export function request(origin, method, pathAndQuery, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(origin);
    const req = http.request({ host: url.hostname, port: url.port, method, path: pathAndQuery, headers: { Connection: "close", ...headers } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

export function postJSON(origin, pathAndQuery, value, headers = {}) {
  const body = typeof value === "string" ? value : JSON.stringify(value);
  return request(origin, "POST", pathAndQuery, { headers: { "Content-Type": "application/json", ...headers }, body });
}

// The code, the pairing link and the form token as a page shows them.
export function codeOf(html) {
  return /<code id="pairing-code">([^<]*)<\/code>/.exec(html)?.[1];
}

export function linkOf(html) {
  return /<a [^>]*id="pairing-link" href="([^"]*)"/.exec(html)?.[1]?.replaceAll("&amp;", "&");
}

export function formTokenOf(html) {
  return /<input type="hidden" name="token" value="([^"]*)">/.exec(html)?.[1];
}

export async function freshCode(origin) {
  return codeOf((await request(origin, "GET", "/app?settings=vesprin-server")).body);
}
