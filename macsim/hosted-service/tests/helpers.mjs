// The service's request handler on a free port over a temporary state directory, with a clock
// the test moves, and a raw HTTP client that can send any Host, method and body; the owner
// signs in through the sign-in page's form, as a browser would.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { once } from "node:events";
import { createApp } from "../lib/app.mjs";
import { hashPassword, parsePasswordHash } from "../lib/password.mjs";
import { createServer, serverLimits } from "../lib/server.mjs";
import { passwordFileName, prepareStateDirectory, Store } from "../lib/store.mjs";
import http from "node:http";

export const publicOrigin = "http://localhost:47080";
export const ownerPassword = "correct horse battery staple";
// Cheap to check, so the tests stay quick; the service takes it as it takes any sound cost.
export const testCost = { ln: 10, r: 8, p: 1 };

export function temporaryDirectory(t, prefix = "hosted-service-") {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The owner's password hash in a state directory, as `macsim create` leaves it.
export function writeOwnerPassword(stateDirectory, password = ownerPassword) {
  fs.writeFileSync(path.join(stateDirectory, passwordFileName), `${hashPassword(password, { cost: testCost })}\n`, { mode: 0o600 });
}

// password: the owner's (null: none set); verify: in place of the real check; limits: the
// server's.
export async function startApp(t, { updatesDirectory = null, password = ownerPassword, verify, limits = serverLimits } = {}) {
  const dir = temporaryDirectory(t);
  const stateDirectory = path.join(dir, "state");
  if (prepareStateDirectory(stateDirectory) !== null) throw new Error("no state directory");
  const { store } = Store.open(stateDirectory);
  const logs = [];
  let now = Date.UTC(2025, 0, 1);
  let app;
  const server = createServer((req, res) => app(req, res), limits);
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
    "icon.svg": { type: "image/svg+xml", bytes: Buffer.from("<svg/>") },
  };
  app = createApp({
    store, publicOrigin, listenOrigin: origin, updatesDirectory, assets, clock: () => now,
    ownerPassword: password === null ? null : parsePasswordHash(hashPassword(password, { cost: testCost })),
    ...(verify === undefined ? {} : { verify }),
    log: (event, fields = {}) => logs.push(JSON.stringify({ event, ...fields })),
  });
  return { origin, server, store, logs, stateDirectory, advance: (ms) => { now += ms; }, now: () => now };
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

// A form posted from this service's page, as a browser sends it; a header given as undefined
// is left out.
export function postForm(origin, pathAndQuery, fields, headers = {}) {
  const all = { "Content-Type": "application/x-www-form-urlencoded", Origin: origin, ...headers };
  for (const name of Object.keys(all)) if (all[name] === undefined) delete all[name];
  return request(origin, "POST", pathAndQuery, { headers: all, body: new URLSearchParams(fields).toString() });
}

// The session cookie a Set-Cookie header gives, as a Cookie header's value, or undefined.
export function cookieOf(answer) {
  const value = /^vesprin_session=([^;]*)/.exec(answer.headers["set-cookie"]?.[0] ?? "")?.[1];
  return value === undefined ? undefined : `vesprin_session=${value}`;
}

// Signs in through the sign-in page; resolves to the Cookie header's value.
export async function signIn(origin, password = ownerPassword) {
  const token = formTokenOf((await request(origin, "GET", "/app/sign-in")).body);
  const answer = await postForm(origin, "/app/sign-in", { token, password });
  const cookie = cookieOf(answer);
  if (answer.status !== 303 || cookie === undefined) throw new Error(`sign-in: status ${answer.status}`);
  return cookie;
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

export async function freshCode(origin, cookie) {
  return codeOf((await request(origin, "GET", "/app?settings=vesprin-server", { headers: { Cookie: cookie } })).body);
}

// The number of descriptors this process has open.
export function openDescriptors() {
  return fs.readdirSync("/proc/self/fd").length;
}

// Resolves once condition() holds; fails after `ms`.
export async function eventually(what, condition, ms = 10000) {
  for (const end = Date.now() + ms; !(await condition()); await new Promise((r) => setTimeout(r, 20)))
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
}
