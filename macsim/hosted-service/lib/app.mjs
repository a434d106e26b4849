// The service's requests: the owner's sign-in, the settings pages, the owner-control and
// removal forms, the pairing API the command-line tool calls, the update feed's files. Every
// request is checked before anything happens: its Host, method, size and type; the pages and
// forms act only for a signed-in owner, and posted forms are also checked for their origin and
// form token.
import fs from "node:fs";
import { pipeline } from "node:stream";
import {
  computerById, computerByToken, endSession, formToken, formTokenValid, issueCode, pair, refusals, removeComputer,
  sessionHash, sessionLifetimeMs, setOwnerControls, signInDelayMs, startSession, systemRandom,
} from "./account.mjs";
import {
  computersPage, computersPagePath, controlsFormPath, errorPage, pairingPage, pairingPagePath, removalPage,
  removeFormPath, signInPage, signInPath, signOutPath,
} from "./pages.mjs";
import { verifyPassword } from "./password.mjs";
import { openUpdate, updateSegments } from "./updates.mjs";

export const limits = { url: 2048, form: 4096, json: 4096 };

export const contentSecurityPolicy = [
  "default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self'", "form-action 'self'",
  "base-uri 'none'", "frame-ancestors 'none'",
].join("; ");

const securityHeaders = {
  "Content-Security-Policy": contentSecurityPolicy,
  "X-Content-Type-Options": "nosniff",
  "X-Frame-Options": "DENY",
  // Not "no-referrer": under it a browser sends "Origin: null" with this service's own forms,
  // which the origin check then refuses.
  "Referrer-Policy": "same-origin",
  "Cross-Origin-Opener-Policy": "same-origin",
  "Cross-Origin-Resource-Policy": "same-origin",
};

class Refusal {
  constructor(status, message, headers = {}) {
    this.status = status;
    this.message = message;
    this.headers = headers;
  }
}

function send(req, res, status, type, body, headers = {}) {
  const bytes = Buffer.from(body);
  res.writeHead(status, {
    ...securityHeaders,
    "Cache-Control": "no-store",
    "Content-Type": type,
    "Content-Length": bytes.length,
    ...headers,
  });
  res.end(req.method === "HEAD" ? undefined : bytes);
}

function sendJSON(req, res, status, value, headers) {
  send(req, res, status, "application/json", JSON.stringify(value) + "\n", headers);
}

function sendPage(req, res, status, html, headers) {
  send(req, res, status, "text/html; charset=utf-8", html, headers);
}

function redirect(req, res, location, status = 303, headers = {}) {
  send(req, res, status, "text/plain; charset=utf-8", "", { ...headers, Location: location });
}

function allow(req, methods) {
  if (!methods.includes(req.method)) throw new Refusal(405, "This address does not take that method.", { Allow: methods.join(", ") });
}

function mediaType(req) {
  return (req.headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
}

function hasBody(req) {
  return req.headers["transfer-encoding"] !== undefined || (req.headers["content-length"] ?? "0") !== "0";
}

// The whole body, at most limit bytes (a larger one is refused without reading it all).
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = req.headers["content-length"];
    if (declared !== undefined && !(/^[0-9]{1,10}$/.test(declared) && Number(declared) <= limit)) {
      reject(new Refusal(413, "The request is too large."));
      return;
    }
    const chunks = [];
    let length = 0;
    req.on("data", (chunk) => {
      length += chunk.length;
      if (length > limit) {
        reject(new Refusal(413, "The request is too large."));
        req.destroy();
      } else {
        chunks.push(chunk);
      }
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", () => reject(new Refusal(400, "The request could not be read.")));
  });
}

// The form's fields: each a known name at most once.
function parseForm(body, names) {
  const text = body.toString("utf8");
  if (!/^[A-Za-z0-9%+=&._~-]*$/.test(text)) throw new Refusal(400, "This form could not be read.");
  const fields = new Map();
  for (const [name, value] of new URLSearchParams(text)) {
    if (!names.includes(name) || fields.has(name)) throw new Refusal(400, "This form could not be read.");
    fields.set(name, value);
  }
  return fields;
}

function parseJSONObject(body, keys) {
  let value;
  try {
    value = JSON.parse(body.toString("utf8"));
  } catch {
    throw new Refusal(400, "The request is not JSON.");
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Refusal(400, "The request is not a JSON object.");
  for (const key of Object.keys(value)) if (!keys.includes(key)) throw new Refusal(400, `The request has an unexpected field: ${key.slice(0, 40)}.`);
  return value;
}

function computerView(computer) {
  return { id: computer.id, name: computer.name, ownerControls: computer.ownerControls };
}

// The request's path as logged: never the query (it may hold a code), bounded, and without
// anything that could be a code, a token or a session should a client have put one there.
export function loggedPath(url) {
  return (url ?? "").split("?")[0].slice(0, 200).replace(/[A-Za-z0-9_-]{20,}/g, "…");
}

export const sessionCookie = "vesprin_session";

// Every value the Cookie header gives `name`.
function cookieValues(req, name) {
  const header = req.headers.cookie;
  if (typeof header !== "string") return [];
  return header.split(";").flatMap((part) => {
    const equals = part.indexOf("=");
    return equals > 0 && part.slice(0, equals).trim() === name ? [part.slice(equals + 1).trim()] : [];
  });
}

// Where a sign-in may lead: one of the settings pages, the Macs' by default.
const signInTargets = new Set([pairingPagePath, computersPagePath]);

function nextPage(text) {
  return signInTargets.has(text) ? text : computersPagePath;
}

function signInAddress(next) {
  return `${signInPath}?next=${encodeURIComponent(next)}`;
}

// createApp({store, publicOrigin, listenOrigin, updatesDirectory, assets, ownerPassword, clock,
// random, log, verify}) returns the request handler. publicOrigin is the origin pages and links
// name; requests are answered for it and for listenOrigin (the address it listens on), never
// for another Host. ownerPassword is the owner's parsed password hash (null: nobody can sign
// in); verify(hash, password) resolves to whether they match.
export function createApp({
  store, publicOrigin, listenOrigin, updatesDirectory, assets, ownerPassword = null, clock = Date.now,
  random = systemRandom, log = () => {}, verify = verifyPassword,
}) {
  const origins = new Set([publicOrigin, listenOrigin]);
  const hosts = new Set([...origins].map((o) => new URL(o).host));
  const assetFiles = new Map(Object.entries(assets));
  const secureCookie = new URL(publicOrigin).protocol === "https:" ? "; Secure" : "";
  // Wrong passwords slow sign-in down for everyone; one check runs at a time.
  const signIn = { failures: 0, retryAt: 0, checking: false };

  // A posted form came from one of our own pages: the browser says where it was made.
  function checkFormOrigin(req) {
    const origin = req.headers.origin;
    if (origin !== undefined ? !origins.has(origin) : (req.headers["sec-fetch-site"] ?? "same-origin") !== "same-origin")
      throw new Refusal(403, "This form was not sent from Vesprin.");
  }

  // The digest of the owner's live session the request's cookie names, or undefined.
  function ownerSession(req, now) {
    for (const value of cookieValues(req, sessionCookie)) {
      const hash = sessionHash(store.state, value, now);
      if (hash !== undefined) return hash;
    }
    return undefined;
  }

  function sessionCookieHeader(session) {
    return `${sessionCookie}=${session}; Path=/; Max-Age=${sessionLifetimeMs / 1000}; HttpOnly; SameSite=Strict${secureCookie}`;
  }

  function authorizedComputer(req) {
    const m = /^Bearer ([A-Za-z0-9_-]{1,100})$/.exec(req.headers.authorization ?? "");
    const computer = m === null ? undefined : computerByToken(store.state, m[1]);
    if (computer === undefined)
      throw new Refusal(401, "This Mac is not paired with this account.", { "WWW-Authenticate": 'Bearer realm="vesprin"' });
    return computer;
  }

  function commit(state, what) {
    if (!store.commit(state)) throw new Refusal(500, `Vesprin could not ${what}.`);
  }

  // A form posted from one of our own pages, of the known fields: the fields.
  async function postedForm(req, names) {
    checkFormOrigin(req);
    if (mediaType(req) !== "application/x-www-form-urlencoded") throw new Refusal(415, "This form could not be read.");
    return parseForm(await readBody(req, limits.form), names);
  }

  // A posted form of the owner's, in a signed-in session, with that session's form token:
  // {fields, session (its digest)}.
  async function ownerForm(req, names) {
    allow(req, ["POST"]);
    const fields = await postedForm(req, names);
    const now = clock();
    const session = ownerSession(req, now);
    if (session === undefined) throw new Refusal(303, "Sign in to Vesprin first.", { Location: signInAddress(computersPagePath) });
    if (!formTokenValid(store.state, `session:${session}`, fields.get("token"), now))
      throw new Refusal(403, "This page has expired. Reload it and try again.");
    return { fields, session };
  }

  async function settingsPage(req, res, query) {
    allow(req, ["GET", "HEAD"]);
    const settings = query.getAll("settings");
    if (settings.length === 0) return redirect(req, res, computersPagePath, 302);
    if (settings.length > 1) throw new Refusal(400, "This address could not be read.");
    const page = new Map([["vesprin-server", pairingPagePath], ["computers", computersPagePath]]).get(settings[0]);
    if (page === undefined) throw new Refusal(404, "There is no such settings page.");
    const now = clock();
    const session = ownerSession(req, now);
    if (session === undefined) return redirect(req, res, signInAddress(page), 303);
    const token = formToken(store.state, `session:${session}`, now);
    if (page === pairingPagePath) {
      if (req.method === "HEAD") return sendPage(req, res, 200, "");  // no code for a look at the headers
      const issued = issueCode(store.state, now, random);
      commit(issued.state, "make a pairing code");
      log("code_issued", { expiresAt: new Date(issued.expiresAt).toISOString() });
      return sendPage(req, res, 200, pairingPage({ origin: publicOrigin, code: issued.code, expiresAt: issued.expiresAt, now, formToken: token }));
    }
    if (query.has("remove")) {
      const computer = computerById(store.state, query.get("remove"));
      if (computer === undefined) throw new Refusal(404, "This Mac is no longer paired with this account.");
      return sendPage(req, res, 200, removalPage({ computer, formToken: token }));
    }
    const notice = query.get("saved") === "1" ? "saved" : query.get("removed") === "1" ? "removed" : null;
    return sendPage(req, res, 200, computersPage({ computers: store.state.computers, formToken: token, notice }));
  }

  function signInForm(req, res, next, status = 200, message = null, headers = {}) {
    const page = signInPage({ formToken: formToken(store.state, "sign-in", clock()), next, message, passwordSet: ownerPassword !== null });
    return sendPage(req, res, status, page, headers);
  }

  async function signInRequest(req, res, query) {
    allow(req, ["GET", "HEAD", "POST"]);
    if (req.method !== "POST") {
      const next = nextPage(query.get("next"));
      if (ownerSession(req, clock()) !== undefined) return redirect(req, res, next, 303);
      return signInForm(req, res, next);
    }
    const fields = await postedForm(req, ["token", "password", "next"]);
    const next = nextPage(fields.get("next"));
    const now = clock();
    if (!formTokenValid(store.state, "sign-in", fields.get("token"), now))
      throw new Refusal(403, "This page has expired. Reload it and try again.");
    if (ownerPassword === null) {
      log("sign_in_refused", { reason: "no_password" });
      return signInForm(req, res, next, 403, "This account has no password yet.");
    }
    const password = fields.get("password") ?? "";
    if (password === "") return signInForm(req, res, next, 400, "Type the account’s password.");
    if (signIn.checking || now < signIn.retryAt) {
      const seconds = Math.max(1, Math.ceil((signIn.retryAt - now) / 1000));
      log("sign_in_refused", { reason: "too_soon" });
      return signInForm(req, res, next, 429, `Too many tries. Try again in ${seconds} second${seconds === 1 ? "" : "s"}.`,
        { "Retry-After": String(seconds) });
    }
    signIn.checking = true;
    let right = false;
    try {
      right = await verify(ownerPassword, password);
    } finally {
      signIn.checking = false;
    }
    const after = clock();
    if (!right) {
      signIn.failures += 1;
      signIn.retryAt = after + signInDelayMs(signIn.failures);
      log("sign_in_refused", { reason: "password", failures: signIn.failures });
      return signInForm(req, res, next, 403, "That is not the account’s password.");
    }
    Object.assign(signIn, { failures: 0, retryAt: 0 });
    const started = startSession(store.state, after, random);
    commit(started.state, "sign you in");
    log("signed_in");
    return redirect(req, res, next, 303, { "Set-Cookie": sessionCookieHeader(started.session) });
  }

  async function signOutRequest(req, res) {
    const { session } = await ownerForm(req, ["token"]);
    commit(endSession(store.state, session), "sign you out");
    log("signed_out");
    return redirect(req, res, signInPath, 303, { "Set-Cookie": `${sessionCookie}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict${secureCookie}` });
  }

  async function controlsForm(req, res) {
    const { fields } = await ownerForm(req, ["computer", "token", "gui", "screen"]);
    for (const name of ["gui", "screen"])
      if (fields.has(name) && fields.get(name) !== "on") throw new Refusal(400, "This form could not be read.");
    const computer = computerById(store.state, fields.get("computer") ?? "");
    if (computer === undefined) throw new Refusal(404, "This Mac is no longer paired with this account.");
    const controls = { gui: fields.has("gui"), screen: fields.has("screen") };
    commit(setOwnerControls(store.state, computer.id, controls), "save the owner controls");
    log("owner_controls_changed", { computer: computer.id, gui: controls.gui, screen: controls.screen });
    return redirect(req, res, `${computersPagePath}&saved=1`);
  }

  async function removeForm(req, res) {
    const { fields } = await ownerForm(req, ["computer", "token"]);
    const computer = computerById(store.state, fields.get("computer") ?? "");
    if (computer === undefined) throw new Refusal(404, "This Mac is no longer paired with this account.");
    commit(removeComputer(store.state, computer.id), "remove this Mac");
    log("computer_removed", { computer: computer.id, by: "owner" });
    return redirect(req, res, `${computersPagePath}&removed=1`);
  }

  async function pairRequest(req, res) {
    allow(req, ["POST"]);
    if (req.headers.origin !== undefined && !origins.has(req.headers.origin)) throw new Refusal(403, "Pairing is not offered to web pages.");
    if (mediaType(req) !== "application/json") throw new Refusal(415, "The request must be JSON.");
    const body = parseJSONObject(await readBody(req, limits.json), ["code", "name", "previous"]);
    let previous;
    if (body.previous !== undefined) {
      const p = body.previous;
      if (p === null || typeof p !== "object" || typeof p.computerId !== "string" || typeof p.token !== "string")
        throw new Refusal(400, "The request's previous pairing is not readable.");
      previous = { computerId: p.computerId, token: p.token };
    }
    if (body.name !== undefined && typeof body.name !== "string") throw new Refusal(400, "The request's name is not text.");
    const outcome = pair(store.state, { code: body.code, name: body.name, previous }, clock(), random);
    if (outcome.error !== undefined) {
      log("pair_refused", { reason: outcome.error });
      return sendJSON(req, res, outcome.error === "malformed" ? 400 : 403, { error: refusals[outcome.error], reason: outcome.error });
    }
    commit(outcome.state, "record the pairing");
    log("paired", { computer: outcome.computer.id });
    return sendJSON(req, res, 200, { account: { id: store.state.account.id }, computer: computerView(outcome.computer), token: outcome.token });
  }

  async function computerRequest(req, res) {
    allow(req, ["GET", "DELETE"]);
    if (req.headers.origin !== undefined) throw new Refusal(403, "This address is not offered to web pages.");
    const computer = authorizedComputer(req);
    if (req.method === "GET") return sendJSON(req, res, 200, { computer: computerView(computer) });
    commit(removeComputer(store.state, computer.id), "remove this Mac");
    log("computer_removed", { computer: computer.id, by: "mac" });
    return sendJSON(req, res, 200, { removed: true });
  }

  function asset(req, res, name) {
    allow(req, ["GET", "HEAD"]);
    const file = assetFiles.get(name);
    if (file === undefined) throw new Refusal(404, "There is no such page.");
    send(req, res, 200, file.type, file.bytes, { "Cache-Control": "no-cache" });
  }

  function update(req, res, rawPath) {
    allow(req, ["GET", "HEAD"]);
    const segments = updateSegments(rawPath);
    const file = segments === null || updatesDirectory === null ? null : openUpdate(updatesDirectory, segments);
    if (file === null) throw new Refusal(404, "There is no such file.");
    res.writeHead(200, {
      ...securityHeaders,
      "Cache-Control": "no-cache",
      "Content-Type": file.type,
      "Content-Length": file.size,
      "Last-Modified": file.mtime.toUTCString(),
    });
    if (req.method === "HEAD" || file.size === 0) {
      fs.closeSync(file.fd);
      res.end();
      return;
    }
    // The file is closed however the answer ends: read whole, failed, or given up by the client.
    pipeline(fs.createReadStream(null, { fd: file.fd, end: file.size - 1, autoClose: true }), res, () => {});
  }

  async function route(req, res) {
    const raw = req.url ?? "";
    if (raw.length > limits.url) throw new Refusal(414, "The address is too long.");
    if (!raw.startsWith("/")) throw new Refusal(400, "The address could not be read.");
    if (!hosts.has((req.headers.host ?? "").toLowerCase())) throw new Refusal(421, "This service does not answer for that host.");
    const rawPath = raw.split("?")[0];
    const url = new URL(raw, publicOrigin);
    if (req.method !== "POST" && hasBody(req)) throw new Refusal(400, "This request must not have a body.");
    if (rawPath === "/") {
      allow(req, ["GET", "HEAD"]);
      return redirect(req, res, computersPagePath, 302);
    }
    if (rawPath === "/app") return settingsPage(req, res, url.searchParams);
    if (rawPath === signInPath) return signInRequest(req, res, url.searchParams);
    if (rawPath === signOutPath) return signOutRequest(req, res);
    if (rawPath === controlsFormPath) return controlsForm(req, res);
    if (rawPath === removeFormPath) return removeForm(req, res);
    if (rawPath.startsWith("/app/assets/")) return asset(req, res, rawPath.slice("/app/assets/".length));
    if (rawPath === "/api/mac/pair") return pairRequest(req, res);
    if (rawPath === "/api/mac/computer") return computerRequest(req, res);
    if (rawPath.startsWith("/updates/")) return update(req, res, rawPath);
    throw new Refusal(404, "There is no such page.");
  }

  return async function handle(req, res) {
    try {
      await route(req, res);
    } catch (error) {
      const refusal = error instanceof Refusal ? error : new Refusal(500, "Something went wrong in Vesprin.");
      if (!(error instanceof Refusal)) log("request_failed", { error: String(error?.message ?? error) });
      if (res.headersSent) {
        res.destroy();
        return;
      }
      log("request_refused", { method: req.method, path: loggedPath(req.url), status: refusal.status });
      const headers = { ...refusal.headers, Connection: "close" };
      if ((req.url ?? "").startsWith("/api/")) sendJSON(req, res, refusal.status, { error: refusal.message }, headers);
      else sendPage(req, res, refusal.status, errorPage(refusal.message), headers);
    }
  };
}
