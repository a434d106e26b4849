// The account's state and what may happen to it: pairing codes, the paired Computers and
// their owner controls, the owner's signed-in sessions. Pure functions: each takes a state and
// returns a new one (the old one is never changed), so a change that cannot be stored is
// simply not taken.
import crypto from "node:crypto";

export const codeLifetimeMs = 10 * 60 * 1000;
// Spent and expired codes are remembered a day, to say why they no longer work.
export const codeMemoryMs = 24 * 60 * 60 * 1000;
export const maxCodes = 200;
export const maxComputers = 50;
export const maxNameLength = 64;
export const sessionLifetimeMs = 8 * 60 * 60 * 1000;
export const maxSessions = 20;

export const codePattern = /^vsp_mac_pair_[A-Za-z0-9_-]{43}$/;
export const tokenPattern = /^vsp_mac_tok_[A-Za-z0-9_-]{43}$/;
export const sessionPattern = /^[A-Za-z0-9_-]{43}$/;
const idPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const hashPattern = /^[0-9a-f]{64}$/;

export const refusals = {
  malformed: "That is not a pairing code.",
  unknown: "Vesprin does not know this pairing code.",
  expired: "This pairing code has expired.",
  spent: "This pairing code has already been used.",
  full: "This account has too many paired Macs.",
};

// Randomness behind one seam, so tests can make codes and ids predictable.
export const systemRandom = { bytes: (n) => crypto.randomBytes(n), uuid: () => crypto.randomUUID() };

// Codes and tokens are kept only as digests: the state file never holds a usable secret.
export function digest(secret) {
  return crypto.createHash("sha256").update(secret).digest("hex");
}

export function newCode(random = systemRandom) {
  return "vsp_mac_pair_" + random.bytes(32).toString("base64url");
}

function newToken(random) {
  return "vsp_mac_tok_" + random.bytes(32).toString("base64url");
}

export function emptyState(random = systemRandom) {
  return {
    version: 1, account: { id: random.uuid() }, secret: random.bytes(32).toString("base64url"), codes: [], computers: [], sessions: [],
  };
}

const isTime = (v) => Number.isSafeInteger(v) && v >= 0;
const isControls = (c) => c !== null && typeof c === "object" && typeof c.gui === "boolean" && typeof c.screen === "boolean";

function validCode(c) {
  return c !== null && typeof c === "object" && typeof c.hash === "string" && hashPattern.test(c.hash) &&
    isTime(c.issuedAt) && isTime(c.expiresAt) && (c.spentAt === null || isTime(c.spentAt));
}

function validSession(s) {
  return s !== null && typeof s === "object" && typeof s.hash === "string" && hashPattern.test(s.hash) &&
    isTime(s.createdAt) && isTime(s.expiresAt);
}

function validComputer(c) {
  return c !== null && typeof c === "object" && typeof c.id === "string" && idPattern.test(c.id) &&
    typeof c.name === "string" && [...c.name].length <= maxNameLength && typeof c.tokenHash === "string" &&
    hashPattern.test(c.tokenHash) && isTime(c.pairedAt) && isControls(c.ownerControls);
}

// The state as stored, checked whole; null when any part is not as this service writes it.
export function decodeState(value) {
  if (value === null || typeof value !== "object" || value.version !== 1) return null;
  if (value.account === null || typeof value.account !== "object" || typeof value.account.id !== "string") return null;
  if (typeof value.secret !== "string" || value.secret.length < 43) return null;
  if (!Array.isArray(value.codes) || !value.codes.every(validCode)) return null;
  if (!Array.isArray(value.computers) || !value.computers.every(validComputer)) return null;
  // A state from before sign-in had no sessions.
  const sessions = value.sessions ?? [];
  if (!Array.isArray(sessions) || !sessions.every(validSession)) return null;
  return {
    version: 1,
    account: { id: value.account.id },
    secret: value.secret,
    codes: value.codes.map(({ hash, issuedAt, expiresAt, spentAt }) => ({ hash, issuedAt, expiresAt, spentAt })),
    computers: value.computers.map(({ id, name, tokenHash, pairedAt, ownerControls: { gui, screen } }) =>
      ({ id, name, tokenHash, pairedAt, ownerControls: { gui, screen } })),
    sessions: sessions.map(({ hash, createdAt, expiresAt }) => ({ hash, createdAt, expiresAt })),
  };
}

function prunedCodes(codes, now) {
  const kept = codes.filter((c) => c.expiresAt + codeMemoryMs > now);
  return kept.slice(Math.max(0, kept.length - maxCodes));
}

// A fresh code, valid for codeLifetimeMs and for one pairing.
export function issueCode(state, now, random = systemRandom) {
  const code = newCode(random);
  const entry = { hash: digest(code), issuedAt: now, expiresAt: now + codeLifetimeMs, spentAt: null };
  return { state: { ...state, codes: prunedCodes([...state.codes, entry], now) }, code, expiresAt: entry.expiresAt };
}

// A Computer's name as the Mac gives it: trimmed, printable, bounded; "Mac" otherwise.
export function computerName(text) {
  if (typeof text !== "string") return "Mac";
  const name = text.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, "").trim();
  return name === "" ? "Mac" : [...name].slice(0, maxNameLength).join("");
}

// Pairs a Mac with the account: the code is spent and the Mac becomes a Computer with a token
// of its own. A Mac that shows the token of a Computer it was before stays that Computer (its
// owner controls kept). Returns {state, computer, token} or {error: key of refusals}.
export function pair(state, { code, name, previous }, now, random = systemRandom) {
  if (typeof code !== "string" || !codePattern.test(code)) return { error: "malformed" };
  const hash = digest(code);
  const known = prunedCodes(state.codes, now);
  const entry = known.find((c) => c.hash === hash);
  if (entry === undefined) return { error: "unknown" };
  if (entry.spentAt !== null) return { error: "spent" };
  if (now >= entry.expiresAt) return { error: "expired" };
  const before = previous === undefined ? undefined : computerByToken(state, previous.token);
  const same = before !== undefined && before.id === previous.computerId ? before : undefined;
  if (same === undefined && state.computers.length >= maxComputers) return { error: "full" };
  const token = newToken(random);
  const computer = {
    id: same?.id ?? random.uuid(),
    name: computerName(name),
    tokenHash: digest(token),
    pairedAt: now,
    ownerControls: same?.ownerControls ?? { gui: false, screen: false },
  };
  const codes = known.map((c) => (c === entry ? { ...c, spentAt: now } : c));
  const computers = [...state.computers.filter((c) => c !== same), computer];
  return { state: { ...state, codes, computers }, computer, token };
}

export function computerByToken(state, token) {
  if (typeof token !== "string" || !tokenPattern.test(token)) return undefined;
  const hash = digest(token);
  return state.computers.find((c) => c.tokenHash === hash);
}

export function computerById(state, id) {
  return state.computers.find((c) => c.id === id);
}

export function setOwnerControls(state, id, { gui, screen }) {
  return { ...state, computers: state.computers.map((c) => (c.id === id ? { ...c, ownerControls: { gui, screen } } : c)) };
}

export function removeComputer(state, id) {
  return { ...state, computers: state.computers.filter((c) => c.id !== id) };
}

// The owner's sessions: a random secret in a cookie, kept here only as its digest, good for
// sessionLifetimeMs from sign-in. Returns {state, session (the secret for the cookie), hash}.
export function startSession(state, now, random = systemRandom) {
  const session = random.bytes(32).toString("base64url");
  const entry = { hash: digest(session), createdAt: now, expiresAt: now + sessionLifetimeMs };
  const live = state.sessions.filter((s) => s.expiresAt > now);
  const sessions = [...live, entry].slice(-maxSessions);
  return { state: { ...state, sessions }, session, hash: entry.hash };
}

// The digest of a live session whose secret is `session`, or undefined.
export function sessionHash(state, session, now) {
  if (typeof session !== "string" || !sessionPattern.test(session)) return undefined;
  const hash = digest(session);
  return state.sessions.find((s) => s.hash === hash && s.expiresAt > now)?.hash;
}

export function endSession(state, hash) {
  return { ...state, sessions: state.sessions.filter((s) => s.hash !== hash) };
}

// Form tokens: the time a page was made and a MAC over it with the account's secret, for one
// scope (a session's digest, or "sign-in" for the sign-in page's form), so only a page this
// service rendered for that session can post, for a few hours.
export const formTokenLifetimeMs = 4 * 60 * 60 * 1000;

export function formToken(state, scope, now) {
  const at = String(now);
  return `${at}.${crypto.createHmac("sha256", state.secret).update(`form:${scope}:${at}`).digest("base64url")}`;
}

export function formTokenValid(state, scope, token, now) {
  if (typeof token !== "string" || typeof scope !== "string") return false;
  const m = /^([0-9]{1,15})\.([A-Za-z0-9_-]{43})$/.exec(token);
  if (m === null) return false;
  const at = Number(m[1]);
  if (at > now || now - at > formTokenLifetimeMs) return false;
  const expected = Buffer.from(formToken(state, scope, at));
  const given = Buffer.from(token);
  return expected.length === given.length && crypto.timingSafeEqual(expected, given);
}

// How long sign-in waits after `failures` wrong passwords in a row: a second after the first,
// doubling with each, at most five minutes.
export const maxSignInDelayMs = 5 * 60 * 1000;

export function signInDelayMs(failures) {
  return failures <= 0 ? 0 : Math.min(1000 * 2 ** Math.min(failures - 1, 20), maxSignInDelayMs);
}
