import test from "node:test";
import assert from "node:assert/strict";
import {
  codeLifetimeMs, codeMemoryMs, codePattern, computerByToken, computerName, decodeState, digest, emptyState, endSession,
  formToken, formTokenLifetimeMs, formTokenValid, issueCode, maxCodes, maxComputers, maxSessions, maxSignInDelayMs, pair,
  removeComputer, sessionHash, sessionLifetimeMs, setOwnerControls, signInDelayMs, startSession, tokenPattern,
} from "../lib/account.mjs";

// Randomness that counts up, so every code, token and id differs and is known.
function counting() {
  let n = 0;
  return {
    bytes: (size) => Buffer.alloc(size, ++n),
    uuid: () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`,
  };
}

test("a code is the prefix and 43 URL-safe characters, kept only as its digest", () => {
  const random = counting();
  const state = emptyState(random);
  const { state: next, code, expiresAt } = issueCode(state, 1000, random);
  assert.match(code, codePattern);
  assert.equal(expiresAt, 1000 + codeLifetimeMs);
  assert.equal(state.codes.length, 0, "the old state is left alone");
  assert.deepEqual(next.codes, [{ hash: digest(code), issuedAt: 1000, expiresAt, spentAt: null }]);
  assert.ok(!JSON.stringify(next).includes(code.slice(13)));
  // From real randomness too: all of the alphabet, never padding.
  const real = issueCode(emptyState(), 0).code;
  assert.match(real, codePattern);
});

test("a code pairs once, within its lifetime; other codes are refused with their reason", () => {
  const random = counting();
  let state = emptyState(random);
  const issued = issueCode(state, 0, random);
  state = issued.state;
  const paired = pair(state, { code: issued.code, name: " Alex’s Mac\n" }, 5000, random);
  assert.equal(paired.error, undefined);
  assert.equal(paired.computer.name, "Alex’s Mac");
  assert.deepEqual(paired.computer.ownerControls, { gui: false, screen: false });
  assert.match(paired.token, tokenPattern);
  assert.equal(computerByToken(paired.state, paired.token), paired.computer);
  assert.ok(!JSON.stringify(paired.state).includes(paired.token.slice(12)));

  const late = issueCode(paired.state, 10_000, random);
  const cases = [
    [paired.state, issued.code, 6000, "spent"],
    [late.state, late.code, 10_000 + codeLifetimeMs, "expired"],
    [late.state, late.code.slice(0, -1) + (late.code.endsWith("A") ? "B" : "A"), 10_000, "unknown"],
    [late.state, "vsp_mac_pair_short", 10_000, "malformed"],
    [late.state, ` ${late.code}`, 10_000, "malformed"],
    [late.state, undefined, 10_000, "malformed"],
  ];
  for (const [s, code, now, error] of cases) assert.deepEqual(pair(s, { code }, now, random), { error }, error);
  assert.equal(pair(late.state, { code: late.code }, 10_000 + codeLifetimeMs - 1, random).error, undefined);
  // Long after, a spent or expired code is forgotten.
  assert.deepEqual(pair(paired.state, { code: issued.code }, codeLifetimeMs + codeMemoryMs + 1, random), { error: "unknown" });
});

test("paired again with its earlier token, a Mac stays the same Computer with its controls", () => {
  const random = counting();
  let state = emptyState(random);
  const first = issueCode(state, 0, random);
  const one = pair(first.state, { code: first.code }, 0, random);
  state = setOwnerControls(one.state, one.computer.id, { gui: true, screen: true });
  const second = issueCode(state, 1, random);
  const again = pair(second.state, { code: second.code, previous: { computerId: one.computer.id, token: one.token } }, 1, random);
  assert.equal(again.computer.id, one.computer.id);
  assert.deepEqual(again.computer.ownerControls, { gui: true, screen: true });
  assert.equal(again.state.computers.length, 1);
  assert.equal(computerByToken(again.state, one.token), undefined, "the old token no longer works");
  // A token that is not that Computer's makes a new Computer.
  const third = issueCode(again.state, 2, random);
  const other = pair(third.state, { code: third.code, previous: { computerId: one.computer.id, token: one.token } }, 2, random);
  assert.notEqual(other.computer.id, one.computer.id);
  assert.equal(other.state.computers.length, 2);
  assert.equal(removeComputer(other.state, one.computer.id).computers.length, 1);
});

test("the account keeps bounded lists", () => {
  const random = counting();
  let state = emptyState(random);
  for (let i = 0; i < maxCodes + 5; i++) state = issueCode(state, i, random).state;
  assert.equal(state.codes.length, maxCodes);
  assert.equal(state.codes[0].issuedAt, 5);
  state = { ...state, computers: Array.from({ length: maxComputers }, (_, i) => ({ ...emptyComputer, id: `${i}` })) };
  const issued = issueCode(state, 1, random);
  assert.deepEqual(pair(issued.state, { code: issued.code }, 1, random), { error: "full" });
  assert.equal(computerName("\u0000\u202e"), "Mac");
  assert.equal([...computerName("x".repeat(100))].length, 64);
});
const emptyComputer = { name: "Mac", tokenHash: "0".repeat(64), pairedAt: 0, ownerControls: { gui: false, screen: false } };

test("a stored state is taken only whole and as written", () => {
  const random = counting();
  const issued = issueCode(emptyState(random), 0, random);
  const good = pair(issued.state, { code: issued.code }, 0, random).state;
  assert.deepEqual(decodeState(JSON.parse(JSON.stringify(good))), good);
  const signedIn = startSession(good, 0, random).state;
  assert.deepEqual(decodeState(JSON.parse(JSON.stringify(signedIn))), signedIn);
  // A state from before sign-in existed has no sessions yet.
  const { sessions, ...older } = good;
  assert.deepEqual(decodeState(older), good);
  const broken = [
    null, [], { ...good, version: 2 }, { ...good, secret: "short" }, { ...good, codes: {} },
    { ...good, sessions: {} }, { ...good, sessions: [{ hash: "x", createdAt: 0, expiresAt: 1 }] },
    { ...good, codes: [{ ...good.codes[0], hash: "x" }] },
    { ...good, computers: [{ ...good.computers[0], ownerControls: { gui: true } }] },
    { ...good, computers: [{ ...good.computers[0], id: "../x" }] },
  ];
  for (const value of broken) assert.equal(decodeState(value), null, JSON.stringify(value)?.slice(0, 60));
});

test("form tokens: made by this account, for one scope, for a few hours", () => {
  const state = emptyState(counting());
  const token = formToken(state, "session:a", 1_000_000);
  assert.equal(formTokenValid(state, "session:a", token, 1_000_000 + formTokenLifetimeMs), true);
  const other = emptyState({ bytes: (n) => Buffer.alloc(n, 9), uuid: () => "u" });
  const cases = [
    ["session:a", token, 1_000_000 + formTokenLifetimeMs + 1],
    ["session:a", token, 999_999],
    ["session:b", token, 1_000_000],
    ["sign-in", token, 1_000_000],
    ["session:a", formToken(other, "session:a", 1_000_000), 1_000_000],
    ["session:a", token.replace(/^1000000/, "1000001"), 1_000_001],
    ["session:a", `${token}x`, 1_000_000],
    ["session:a", "", 1_000_000],
    ["session:a", undefined, 1_000_000],
    [undefined, token, 1_000_000],
  ];
  for (const [scope, t, now] of cases) assert.equal(formTokenValid(state, scope, t, now), false, `${scope} ${t} at ${now}`);
});

test("sessions: random, kept as digests, bounded, ended on sign-out or after their lifetime", () => {
  const random = counting();
  let state = emptyState(random);
  const first = startSession(state, 1000, random);
  const second = startSession(first.state, 2000, random);
  assert.notEqual(first.session, second.session);
  assert.match(first.session, /^[A-Za-z0-9_-]{43}$/);
  assert.ok(!JSON.stringify(second.state).includes(first.session));
  assert.equal(sessionHash(second.state, first.session, 1000 + sessionLifetimeMs - 1), digest(first.session));
  const gone = [
    [second.state, first.session, 1000 + sessionLifetimeMs],
    [endSession(second.state, first.hash), first.session, 2000],
    [second.state, first.session.slice(1), 2000],
    [second.state, undefined, 2000],
  ];
  for (const [s, session, now] of gone) assert.equal(sessionHash(s, session, now), undefined);
  assert.equal(sessionHash(endSession(second.state, first.hash), second.session, 2000), second.hash);
  state = second.state;
  for (let i = 0; i < maxSessions + 3; i++) state = startSession(state, 3000 + i, random).state;
  assert.equal(state.sessions.length, maxSessions);
  // Expired sessions go when a new one starts.
  assert.equal(startSession(state, 10_000 + sessionLifetimeMs, random).state.sessions.length, 1);
});

test("sign-in waits longer after each wrong password, up to five minutes", () => {
  const cases = [[0, 0], [1, 1000], [2, 2000], [3, 4000], [9, 256_000], [10, maxSignInDelayMs], [1000, maxSignInDelayMs]];
  for (const [failures, ms] of cases) assert.equal(signInDelayMs(failures), ms, String(failures));
});
