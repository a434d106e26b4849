// The service's requests: the settings pages, the owner-control form, the pairing API the
// command-line tool calls, the update feed's files. Every request is checked before anything
// happens: its Host, method, size and type; posted forms also for their origin and form token.
import fs from "node:fs";
import {
  computerById, computerByToken, formToken, formTokenValid, issueCode, pair, refusals, setOwnerControls,
  removeComputer, systemRandom,
} from "./account.mjs";
import {
  computersPage, computersPagePath, controlsFormPath, errorPage, pairingPage, pairingPagePath,
} from "./pages.mjs";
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
  "Referrer-Policy": "no-referrer",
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

function redirect(req, res, location, status = 303) {
  send(req, res, status, "text/plain; charset=utf-8", "", { Location: location });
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

// createApp({store, publicOrigin, listenOrigin, updatesDirectory, assets, clock, random, log})
// returns the request handler. publicOrigin is the origin pages and links name; requests are
// answered for it and for listenOrigin (the address it listens on), never for another Host.
export function createApp({ store, publicOrigin, listenOrigin, updatesDirectory, assets, clock = Date.now, random = systemRandom, log = () => {} }) {
  const origins = new Set([publicOrigin, listenOrigin]);
  const hosts = new Set([...origins].map((o) => new URL(o).host));

  // A posted form came from one of our own pages: the browser says where it was made.
  function checkFormOrigin(req) {
    const origin = req.headers.origin;
    if (origin !== undefined ? !origins.has(origin) : (req.headers["sec-fetch-site"] ?? "same-origin") !== "same-origin")
      throw new Refusal(403, "This form was not sent from Vesprin.");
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

  async function settingsPage(req, res, query) {
    allow(req, ["GET", "HEAD"]);
    const settings = query.getAll("settings");
    if (settings.length === 0) return redirect(req, res, computersPagePath, 302);
    if (settings.length > 1) throw new Refusal(400, "This address could not be read.");
    const now = clock();
    if (settings[0] === "vesprin-server") {
      if (req.method === "HEAD") return sendPage(req, res, 200, "");  // no code for a look at the headers
      const issued = issueCode(store.state, now, random);
      commit(issued.state, "make a pairing code");
      log("code_issued", { expiresAt: new Date(issued.expiresAt).toISOString() });
      return sendPage(req, res, 200, pairingPage({ origin: publicOrigin, code: issued.code, expiresAt: issued.expiresAt, now }));
    }
    if (settings[0] === "computers") {
      const { computers } = store.state;
      return sendPage(req, res, 200, computersPage({ computers, formToken: formToken(store.state, now), saved: query.get("saved") === "1" }));
    }
    throw new Refusal(404, "There is no such settings page.");
  }

  async function controlsForm(req, res) {
    allow(req, ["POST"]);
    checkFormOrigin(req);
    if (mediaType(req) !== "application/x-www-form-urlencoded") throw new Refusal(415, "This form could not be read.");
    const fields = parseForm(await readBody(req, limits.form), ["computer", "token", "gui", "screen"]);
    if (!formTokenValid(store.state, fields.get("token"), clock())) throw new Refusal(403, "This page has expired. Reload it and try again.");
    for (const name of ["gui", "screen"])
      if (fields.has(name) && fields.get(name) !== "on") throw new Refusal(400, "This form could not be read.");
    const computer = computerById(store.state, fields.get("computer") ?? "");
    if (computer === undefined) throw new Refusal(404, "This Mac is no longer paired with this account.");
    const controls = { gui: fields.has("gui"), screen: fields.has("screen") };
    commit(setOwnerControls(store.state, computer.id, controls), "save the owner controls");
    log("owner_controls_changed", { computer: computer.id, gui: controls.gui, screen: controls.screen });
    return redirect(req, res, `${computersPagePath}&saved=1`);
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
    log("computer_removed", { computer: computer.id });
    return sendJSON(req, res, 200, { removed: true });
  }

  function asset(req, res, name) {
    allow(req, ["GET", "HEAD"]);
    const file = assets[name];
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
    fs.createReadStream(null, { fd: file.fd, end: file.size - 1, autoClose: true })
      .on("error", () => res.destroy())
      .pipe(res);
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
    if (rawPath === controlsFormPath) return controlsForm(req, res);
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
      // The request's path only: a query or a body may hold a code.
      log("request_refused", { method: req.method, path: (req.url ?? "").split("?")[0].slice(0, 200), status: refusal.status });
      const headers = { ...refusal.headers, Connection: "close" };
      if ((req.url ?? "").startsWith("/api/")) sendJSON(req, res, refusal.status, { error: refusal.message }, headers);
      else sendPage(req, res, refusal.status, errorPage(refusal.message), headers);
    }
  };
}
