import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { once } from "node:events";
import { codeLifetimeMs, codePattern, formTokenLifetimeMs, maxComputers, sessionLifetimeMs } from "../lib/account.mjs";
import { contentSecurityPolicy } from "../lib/app.mjs";
import { serverLimits } from "../lib/server.mjs";
import {
  codeOf, cookieOf, eventually, formTokenOf, freshCode, linkOf, openDescriptors, ownerPassword, postForm, postJSON,
  publicOrigin, request, signIn, startApp, temporaryDirectory,
} from "./helpers.mjs";

const stateText = (stateDirectory) => fs.readFileSync(path.join(stateDirectory, "state.json"), "utf8");

test("the pairing page hands out a fresh code each time, with its link, and loads nothing from elsewhere", async (t) => {
  const { origin, logs, stateDirectory } = await startApp(t);
  const cookie = await signIn(origin);
  const page = await request(origin, "GET", "/app?settings=vesprin-server", { headers: { Cookie: cookie } });
  assert.equal(page.status, 200);
  assert.equal(page.headers["content-type"], "text/html; charset=utf-8");
  assert.equal(page.headers["content-security-policy"], contentSecurityPolicy);
  assert.match(contentSecurityPolicy, /default-src 'none'/);
  assert.equal(page.headers["cache-control"], "no-store");
  assert.equal(page.headers["x-frame-options"], "DENY");
  assert.equal(page.headers["referrer-policy"], "same-origin");
  const code = codeOf(page.body);
  assert.match(code, codePattern);
  assert.ok(page.body.includes(`data-code="${code}"`), "the copy button carries the code");
  assert.equal(linkOf(page.body), `vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=${code}`);
  const link = new URL(linkOf(page.body));
  assert.deepEqual([link.searchParams.get("origin"), link.searchParams.get("code")], [publicOrigin, code]);
  for (const [, url] of page.body.matchAll(/(?:src|href|action)="([^"]*)"/g))
    assert.ok(url.startsWith("/") || url.startsWith("vesprin-server:"), `an outside resource: ${url}`);

  const again = await freshCode(origin, cookie);
  assert.notEqual(again, code);
  // A look at the headers hands out nothing.
  const head = await request(origin, "HEAD", "/app?settings=vesprin-server", { headers: { Cookie: cookie } });
  assert.equal(head.status, 200);
  assert.equal(JSON.parse(stateText(stateDirectory)).codes.length, 2);
  for (const asset of ["/app/assets/app.css", "/app/assets/pairing.js", "/app/assets/icon.svg"])
    assert.equal((await request(origin, "GET", asset)).status, 200, asset);
  assert.equal((await request(origin, "GET", "/app/assets/../state.json")).status, 404);
  assert.ok(!logs.join("\n").includes(code.slice(13)), "a code was logged");
  assert.ok(!stateText(stateDirectory).includes(code.slice(13)), "a code was stored");
});

// What any local user could do before the owner signed in: draw codes, switch the owner
// controls of a Mac, fill the account with Macs of their own.
test("without signing in, nobody draws codes, sees the Macs or switches their owner controls", async (t) => {
  const { origin, store } = await startApp(t);
  const owner = await signIn(origin);
  const { computer } = JSON.parse((await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin, owner) })).body);
  const ownersPage = (await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: owner } })).body;
  const ownersToken = formTokenOf(ownersPage);
  const codesBefore = store.state.codes.length;

  for (const [where, next] of [["/app?settings=vesprin-server", "/app?settings=vesprin-server"], ["/app?settings=computers", "/app?settings=computers"]]) {
    for (const headers of [{}, { Cookie: "vesprin_session=" + "A".repeat(43) }, { Cookie: owner.replace(/.$/, (c) => (c === "A" ? "B" : "A")) }]) {
      const answer = await request(origin, "GET", where, { headers });
      assert.deepEqual([answer.status, answer.headers.location], [303, `/app/sign-in?next=${encodeURIComponent(next)}`], `${where} ${JSON.stringify(headers)}`);
      assert.equal(codeOf(answer.body), undefined);
      assert.ok(!answer.body.includes(computer.id), "the Macs were shown");
    }
  }
  assert.equal(store.state.codes.length, codesBefore, "a code was drawn without signing in");

  // The owner's own form token is no good without the owner's session.
  const forms = [
    ["/app/computers/controls", { computer: computer.id, token: ownersToken, gui: "on", screen: "on" }],
    ["/app/computers/remove", { computer: computer.id, token: ownersToken }],
  ];
  for (const [where, fields] of forms) {
    const answer = await postForm(origin, where, fields);
    assert.deepEqual([answer.status, answer.headers.location], [303, "/app/sign-in?next=%2Fapp%3Fsettings%3Dcomputers"], where);
  }
  assert.deepEqual(store.state.computers.map((c) => c.ownerControls), [{ gui: false, screen: false }]);
  // Another session's token does not carry over either.
  const other = await signIn(origin);
  assert.equal((await postForm(origin, "/app/computers/controls", { computer: computer.id, token: ownersToken, gui: "on" },
    { Cookie: other })).status, 403);
  assert.deepEqual(store.state.computers[0].ownerControls, { gui: false, screen: false });
});

test("the owner's session: a random HttpOnly, SameSite=Strict cookie that expires and ends at sign-out", async (t) => {
  const { origin, stateDirectory, advance, logs } = await startApp(t);
  const signInPage = await request(origin, "GET", "/app/sign-in?next=%2Fapp%3Fsettings%3Dvesprin-server");
  assert.equal(signInPage.status, 200);
  assert.match(signInPage.body, /<input type="password" id="password" name="password" autocomplete="current-password" required autofocus>/);
  const token = formTokenOf(signInPage.body);
  const answer = await postForm(origin, "/app/sign-in", { token, password: ownerPassword, next: "/app?settings=vesprin-server" });
  assert.deepEqual([answer.status, answer.headers.location], [303, "/app?settings=vesprin-server"]);
  const [setCookie, ...more] = answer.headers["set-cookie"];
  assert.equal(more.length, 0);
  assert.match(setCookie, new RegExp(`^vesprin_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=${sessionLifetimeMs / 1000}; HttpOnly; SameSite=Strict$`));
  const cookie = cookieOf(answer);
  const second = await signIn(origin);
  assert.notEqual(second, cookie, "two sign-ins gave one session");
  for (const c of [cookie, second]) {
    assert.ok(!stateText(stateDirectory).includes(c.slice(16)), "a session was stored as it is");
    assert.ok(!logs.join("\n").includes(c.slice(16)), "a session was logged");
  }
  // Signed in, the sign-in page leads on; the cookie may stand beside others.
  const on = await request(origin, "GET", "/app/sign-in", { headers: { Cookie: `theme=dark; ${cookie}` } });
  assert.deepEqual([on.status, on.headers.location], [303, "/app?settings=computers"]);

  // Signing out ends that session only.
  const page = (await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: cookie } })).body;
  assert.ok(page.includes('id="sign-out"'));
  const out = await postForm(origin, "/app/sign-out", { token: formTokenOf(page) }, { Cookie: cookie });
  assert.deepEqual([out.status, out.headers.location], [303, "/app/sign-in"]);
  assert.match(out.headers["set-cookie"][0], /^vesprin_session=; Path=\/; Max-Age=0; HttpOnly; SameSite=Strict$/);
  assert.equal((await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: cookie } })).status, 303);
  assert.equal((await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: second } })).status, 200);
  // A session lasts its lifetime from sign-in, then leads back to the sign-in page.
  advance(sessionLifetimeMs - 1);
  assert.equal((await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: second } })).status, 200);
  advance(1);
  assert.equal((await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: second } })).status, 303);
});

test("the sign-in form: only this service's page, with its token, and it leads only to the settings pages", async (t) => {
  const { origin } = await startApp(t);
  const token = formTokenOf((await request(origin, "GET", "/app/sign-in")).body);
  const refused = [
    [{ token, password: ownerPassword }, { Origin: "https://evil.example" }, 403],
    [{ token, password: ownerPassword }, { Origin: undefined, "Sec-Fetch-Site": "cross-site" }, 403],
    [{ password: ownerPassword }, {}, 403],
    [{ token: "1.x", password: ownerPassword }, {}, 403],
    [{ token, password: ownerPassword }, { "Content-Type": "multipart/form-data" }, 415],
    [{ token, password: ownerPassword, remember: "on" }, {}, 400],
    [{ token, password: "" }, {}, 400],
  ];
  for (const [fields, headers, status] of refused) {
    const answer = await postForm(origin, "/app/sign-in", fields, headers);
    assert.deepEqual([answer.status, cookieOf(answer)], [status, undefined], JSON.stringify([fields, headers]));
  }
  const targets = [
    ["/app?settings=vesprin-server", "/app?settings=vesprin-server"],
    ["/app?settings=computers", "/app?settings=computers"],
    ["https://evil.example/", "/app?settings=computers"],
    ["//evil.example", "/app?settings=computers"],
    ["/app/sign-out", "/app?settings=computers"],
    [undefined, "/app?settings=computers"],
  ];
  for (const [next, location] of targets) {
    const fields = { token, password: ownerPassword, ...(next === undefined ? {} : { next }) };
    assert.equal((await postForm(origin, "/app/sign-in", fields)).headers.location, location, String(next));
  }
});

test("wrong passwords slow sign-in down, one check at a time", async (t) => {
  const { origin, advance, logs } = await startApp(t);
  const token = formTokenOf((await request(origin, "GET", "/app/sign-in")).body);
  const attempt = (password) => postForm(origin, "/app/sign-in", { token, password });

  // Each failure doubles the wait before the next password is even looked at.
  for (const [failures, waitMs] of [[1, 1000], [2, 2000], [3, 4000], [4, 8000]]) {
    const wrong = await attempt("not it");
    assert.deepEqual([wrong.status, cookieOf(wrong)], [403, undefined]);
    assert.ok(wrong.body.includes("That is not the account’s password."));
    const early = await attempt(ownerPassword);
    assert.deepEqual([early.status, early.headers["retry-after"], cookieOf(early)], [429, String(waitMs / 1000), undefined], `after ${failures}`);
    assert.ok(early.body.includes(`Try again in ${waitMs / 1000} second`));
    advance(waitMs - 1);
    assert.equal((await attempt(ownerPassword)).status, 429);
    advance(1);
  }
  assert.equal((await attempt(ownerPassword)).status, 303);
  // Signed in, the count starts again.
  assert.equal((await attempt("not it")).status, 403);
  advance(1000);
  assert.equal((await attempt(ownerPassword)).status, 303);
  assert.ok(!logs.join("\n").includes("not it") && !logs.join("\n").includes(ownerPassword), "a password was logged");

  // Attempts made together are not checked together.
  let release;
  let entered;
  const held = new Promise((resolve) => { release = resolve; });
  const checking = new Promise((resolve) => { entered = resolve; });
  const slow = await startApp(t, { verify: async () => { entered(); await held; return false; } });
  const slowToken = formTokenOf((await request(slow.origin, "GET", "/app/sign-in")).body);
  const first = postForm(slow.origin, "/app/sign-in", { token: slowToken, password: "a" });
  await checking;
  const together = await Promise.all(Array.from({ length: 5 }, () => postForm(slow.origin, "/app/sign-in", { token: slowToken, password: "b" })));
  release();
  assert.deepEqual(together.map((a) => a.status), [429, 429, 429, 429, 429]);
  assert.equal((await first).status, 403);
});

test("without a password for the account, nobody can sign in", async (t) => {
  const { origin } = await startApp(t, { password: null });
  const page = await request(origin, "GET", "/app/sign-in");
  assert.equal(page.status, 200);
  assert.ok(page.body.includes("This account has no password yet") && !page.body.includes('type="password"'));
  const answer = await postForm(origin, "/app/sign-in", { token: formTokenOf(page.body) ?? "", password: "" });
  assert.equal(cookieOf(answer), undefined);
});

test("a fresh code pairs once; spent, expired, unknown and malformed codes are refused with a reason", async (t) => {
  const { origin, logs, advance } = await startApp(t);
  const cookie = await signIn(origin);
  const code = await freshCode(origin, cookie);
  const paired = await postJSON(origin, "/api/mac/pair", { code, name: "Alex’s Mac" });
  assert.equal(paired.status, 200);
  const answer = JSON.parse(paired.body);
  assert.deepEqual(Object.keys(answer).sort(), ["account", "computer", "token"]);
  assert.deepEqual(answer.computer.ownerControls, { gui: false, screen: false });
  assert.equal(answer.computer.name, "Alex’s Mac");

  const late = await freshCode(origin, cookie);
  advance(codeLifetimeMs);
  const cases = [
    [{ code }, 403, "spent", "This pairing code has already been used."],
    [{ code: late }, 403, "expired", "This pairing code has expired."],
    [{ code: `vsp_mac_pair_${"A".repeat(43)}` }, 403, "unknown", "Vesprin does not know this pairing code."],
    [{ code: "vsp_mac_pair_" }, 400, "malformed", "That is not a pairing code."],
    [{ code: 42 }, 400, "malformed", "That is not a pairing code."],
  ];
  for (const [body, status, reason, error] of cases) {
    const refused = await postJSON(origin, "/api/mac/pair", body);
    assert.deepEqual([refused.status, JSON.parse(refused.body)], [status, { error, reason }], reason);
  }
  const log = logs.join("\n");
  for (const secret of [code, late, answer.token]) assert.ok(!log.includes(secret.slice(13)), "a secret was logged");
});

test("the Computer's API: its owner controls with its token, and leaving removes it", async (t) => {
  const { origin } = await startApp(t);
  const { token, computer } = JSON.parse((await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin, await signIn(origin)) })).body);
  const auth = { Authorization: `Bearer ${token}` };
  const got = await request(origin, "GET", "/api/mac/computer", { headers: auth });
  assert.deepEqual([got.status, JSON.parse(got.body)], [200, { computer }]);
  for (const headers of [{}, { Authorization: "Bearer vsp_mac_tok_" + "A".repeat(43) }, { Authorization: token }]) {
    const refused = await request(origin, "GET", "/api/mac/computer", { headers });
    assert.equal(refused.status, 401);
    assert.deepEqual(JSON.parse(refused.body), { error: "This Mac is not paired with this account." });
  }
  // A web page may not use the Mac's API, even with the token.
  assert.equal((await request(origin, "GET", "/api/mac/computer", { headers: { ...auth, Origin: origin } })).status, 403);
  assert.deepEqual(JSON.parse((await request(origin, "DELETE", "/api/mac/computer", { headers: auth })).body), { removed: true });
  assert.equal((await request(origin, "GET", "/api/mac/computer", { headers: auth })).status, 401);
});

test("requests are checked before anything happens: host, method, address, size, type, origin", async (t) => {
  const { origin, store } = await startApp(t);
  const cookie = await signIn(origin);
  const code = await freshCode(origin, cookie);
  const json = { "Content-Type": "application/json" };
  const owner = { Cookie: cookie };
  const pairBody = JSON.stringify({ code });
  const cases = [
    // Only this service's own names and ports.
    ["GET", "/app?settings=vesprin-server", { headers: { ...owner, Host: "evil.example" } }, 421],
    ["GET", "/app?settings=vesprin-server", { headers: { ...owner, Host: "localhost:47081" } }, 421],
    ["GET", "/app?settings=vesprin-server", { headers: { ...owner, Host: "localhost.:47080" } }, 421],
    ["GET", "/app?settings=vesprin-server", { headers: { ...owner, Host: "localhost:47080" } }, 200],
    ["GET", "/app?settings=vesprin-server", { headers: { ...owner, Host: "LOCALHOST:47080" } }, 200],
    // Methods, addresses and sizes.
    ["PUT", "/app?settings=vesprin-server", { headers: owner }, 405],
    ["GET", "/app?settings=vesprin-server&settings=computers", { headers: owner }, 400],
    ["GET", "/app?settings=unknown", { headers: owner }, 404],
    ["GET", `/app?settings=vesprin-server&x=${"a".repeat(2100)}`, { headers: owner }, 414],
    ["GET", "/app?settings=computers", { headers: { ...owner, "X-Pad": "x".repeat(9000) } }, 431],
    ["GET", "/app/../api/mac/pair", {}, 404],
    ["GET", "/app?settings=computers", { headers: { ...owner, "Content-Length": "3" }, body: "abc" }, 400],
    ["GET", "/api/mac/pair", {}, 405],
    ["DELETE", "/app/sign-in", {}, 405],
    // Types and bodies.
    ["POST", "/api/mac/pair", { headers: { "Content-Type": "text/plain" }, body: pairBody }, 415],
    ["POST", "/api/mac/pair", { headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: `code=${code}` }, 415],
    ["POST", "/api/mac/pair", { headers: json, body: JSON.stringify({ code, pad: "x".repeat(5000) }) }, 413],
    ["POST", "/api/mac/pair", { headers: { ...json, "Content-Length": "99999999999" }, body: "" }, 413],
    ["POST", "/app/sign-in", { headers: { "Content-Type": "application/x-www-form-urlencoded", Origin: origin }, body: `password=${"x".repeat(5000)}` }, 413],
    ["POST", "/api/mac/pair", { headers: json, body: JSON.stringify({ code, extra: 1 }) }, 400],
    ["POST", "/api/mac/pair", { headers: json, body: `[${pairBody}]` }, 400],
    ["POST", "/api/mac/pair", { headers: json, body: "{" }, 400],
    ["POST", "/api/mac/pair", { headers: json, body: JSON.stringify({ code, previous: "x" }) }, 400],
    // Web pages elsewhere.
    ["POST", "/api/mac/pair", { headers: { ...json, Origin: "https://evil.example" }, body: pairBody }, 403],
    ["POST", "/api/mac/pair", { headers: { ...json, Origin: "null" }, body: pairBody }, 403],
    ["OPTIONS", "/api/mac/pair", { headers: { Origin: "https://evil.example" } }, 405],
    ["GET", "/nothing", {}, 404],
  ];
  for (const [method, where, options, status] of cases) {
    const answer = await request(origin, method, where, options);
    assert.equal(answer.status, status, `${method} ${where.slice(0, 60)} ${JSON.stringify(options).slice(0, 80)}`);
    if (status === 405) assert.ok(answer.headers.allow !== undefined);
    assert.equal(answer.headers["access-control-allow-origin"], undefined);
  }
  assert.equal(store.state.computers.length, 0, "a refused request paired");
  assert.equal((await postJSON(origin, "/api/mac/pair", { code })).status, 200, "the code was spent by a refused request");
  assert.equal((await request(origin, "GET", "/")).headers.location, "/app?settings=computers");
});

test("owner controls switch only through a form of the owner's own page", async (t) => {
  const { origin, store, advance, logs } = await startApp(t);
  const cookie = await signIn(origin);
  const { computer } = JSON.parse((await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin, cookie), name: "Studio" })).body);
  const page = await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: cookie } });
  assert.ok(page.body.includes("<h2>Studio</h2>"));
  assert.ok(page.body.includes("Agents can open apps on this Mac") && page.body.includes("Members can watch and control this screen"));
  const token = formTokenOf(page.body);
  const form = (fields, headers = {}) => postForm(origin, "/app/computers/controls", fields, { Cookie: cookie, ...headers });
  const controls = () => store.state.computers[0].ownerControls;

  const saved = await form({ computer: computer.id, token, gui: "on" });
  assert.deepEqual([saved.status, saved.headers.location], [303, "/app?settings=computers&saved=1"]);
  assert.deepEqual(controls(), { gui: true, screen: false });
  assert.ok((await request(origin, "GET", saved.headers.location, { headers: { Cookie: cookie } })).body.includes("Owner controls saved."));
  // The public origin is this service's origin too.
  assert.equal((await form({ computer: computer.id, token, gui: "on", screen: "on" }, { Origin: publicOrigin })).status, 303);
  assert.deepEqual(controls(), { gui: true, screen: true });

  const refusals = [
    [{ computer: computer.id, gui: "on" }, {}, 403],
    [{ computer: computer.id, token: "1.x" }, {}, 403],
    [{ computer: computer.id, token: token.replace(/^[0-9]+/, (at) => String(Number(at) - 1)) }, {}, 403],
    [{ computer: computer.id, token }, { Origin: "https://evil.example" }, 403],
    [{ computer: computer.id, token }, { Origin: "http://localhost:47081" }, 403],
    [{ computer: computer.id, token }, { Origin: undefined, "Sec-Fetch-Site": "cross-site" }, 403],
    [{ computer: computer.id, token }, { Origin: undefined, "Sec-Fetch-Site": "same-site" }, 403],
    [{ computer: computer.id, token }, { "Content-Type": "multipart/form-data" }, 415],
    [{ computer: computer.id, token, admin: "on" }, {}, 400],
    [{ computer: computer.id, token, gui: "yes" }, {}, 400],
    [{ computer: "00000000-0000-4000-8000-000000000000", token }, {}, 404],
  ];
  for (const [fields, headers, status] of refusals)
    assert.equal((await form(fields, headers)).status, status, JSON.stringify([fields, headers]));
  // Without any Origin, a browser's same-origin post still counts.
  assert.equal((await form({ computer: computer.id, token, gui: "on", screen: "on" }, { Origin: undefined, "Sec-Fetch-Site": "same-origin" })).status, 303);
  // An old page's form, though the session lives on.
  advance(formTokenLifetimeMs + 1);
  assert.equal((await form({ computer: computer.id, token })).status, 403, "an old page's form was taken");
  assert.deepEqual(controls(), { gui: true, screen: true });
  assert.deepEqual(logs.filter((l) => l.includes("owner_controls_changed")).length, 3);
});

test("the owner lists and removes Macs, and a full account takes pairings again", async (t) => {
  const { origin, store, logs } = await startApp(t);
  const cookie = await signIn(origin);
  const owner = { Cookie: cookie };
  const paired = [];
  for (let i = 0; i < maxComputers; i++)
    paired.push(JSON.parse((await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin, cookie), name: `Mac ${i}` })).body));
  const full = await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin, cookie) });
  assert.deepEqual([full.status, JSON.parse(full.body).reason], [403, "full"]);

  const list = (await request(origin, "GET", "/app?settings=computers", { headers: owner })).body;
  assert.equal([...list.matchAll(/<li class="card computer"/g)].length, maxComputers);
  const { computer, token: macToken } = paired[7];
  // Removing asks first, then the Mac leaves the account and its token stops working.
  const asked = await request(origin, "GET", `/app?settings=computers&remove=${computer.id}`, { headers: owner });
  assert.equal(asked.status, 200);
  assert.ok(asked.body.includes("Remove “Mac 7” from this account?"));
  assert.equal((await request(origin, "GET", "/app?settings=computers&remove=nobody", { headers: owner })).status, 404);
  const removed = await postForm(origin, "/app/computers/remove", { computer: computer.id, token: formTokenOf(asked.body) }, owner);
  assert.deepEqual([removed.status, removed.headers.location], [303, "/app?settings=computers&removed=1"]);
  assert.ok((await request(origin, "GET", removed.headers.location, { headers: owner })).body.includes("The Mac was removed from this account."));
  assert.equal(store.state.computers.length, maxComputers - 1);
  assert.ok(!store.state.computers.some((c) => c.id === computer.id));
  assert.equal((await request(origin, "GET", "/api/mac/computer", { headers: { Authorization: `Bearer ${macToken}` } })).status, 401);
  assert.ok(logs.some((l) => l.includes('"computer_removed"') && l.includes(computer.id)));
  assert.equal((await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin, cookie) })).status, 200);
});

test("asset names that are properties of every object are unknown pages", async (t) => {
  const { origin } = await startApp(t);
  for (const name of ["__proto__", "toString", "constructor", "hasOwnProperty", "valueOf", "__defineGetter__", "app.css/", "APP.CSS", ""])
    assert.equal((await request(origin, "GET", `/app/assets/${name}`)).status, 404, name);
});

test("logs hold no codes, tokens, sessions or passwords", async (t) => {
  const { origin, logs } = await startApp(t);
  const cookie = await signIn(origin);
  await postForm(origin, "/app/sign-in", { token: formTokenOf((await request(origin, "GET", "/app/sign-in")).body), password: "hunter2-wrong" });
  const code = await freshCode(origin, cookie);
  const { token } = JSON.parse((await postJSON(origin, "/api/mac/pair", { code })).body);
  const other = await freshCode(origin, cookie);
  // Secrets where they do not belong: in a query, a path, a refused body.
  await request(origin, "GET", `/app?settings=unknown&code=${other}`, { headers: { Cookie: cookie } });
  await request(origin, "GET", `/nothing/${token}`);
  await postJSON(origin, "/api/mac/pair", { code: other, extra: token });
  await request(origin, "GET", "/api/mac/computer", { headers: { Authorization: `Bearer ${token}x` } });
  const log = logs.join("\n");
  assert.ok(logs.some((l) => l.includes("request_refused")));
  for (const secret of [code.slice(13), other.slice(13), token.slice(12), cookie.slice(16), ownerPassword, "hunter2-wrong"])
    assert.ok(!log.includes(secret), `logged: ${secret}`);
});

test("/updates/ serves the feed's files with their types, and nothing outside them", async (t) => {
  const dir = temporaryDirectory(t);
  const updates = path.join(dir, "updates");
  fs.mkdirSync(path.join(updates, "archives"), { recursive: true });
  fs.writeFileSync(path.join(updates, "appcast.json"), '{"items":[]}\n');
  fs.writeFileSync(path.join(updates, "archives", "Vesprin Server 1.2.3.zip"), "PK\u0003\u0004zip");
  fs.writeFileSync(path.join(updates, "notes.html"), "<script>alert(1)</script>");
  fs.writeFileSync(path.join(updates, ".hidden"), "x");
  fs.writeFileSync(path.join(dir, "secret.txt"), "secret");
  fs.symlinkSync(path.join(dir, "secret.txt"), path.join(updates, "out.txt"));
  fs.symlinkSync("../../secret.txt", path.join(updates, "archives", "up.txt"));
  fs.symlinkSync(dir, path.join(updates, "outside"));
  fs.symlinkSync("appcast.json", path.join(updates, "latest.json"));
  const { origin } = await startApp(t, { updatesDirectory: updates });

  const served = [
    ["/updates/appcast.json", "application/json", '{"items":[]}\n'],
    ["/updates/latest.json", "application/json", '{"items":[]}\n'],
    ["/updates/archives/Vesprin%20Server%201.2.3.zip", "application/zip", "PK\u0003\u0004zip"],
    ["/updates/notes.html", "application/octet-stream", "<script>alert(1)</script>"],
  ];
  for (const [where, type, body] of served) {
    const answer = await request(origin, "GET", where);
    assert.deepEqual([answer.status, answer.headers["content-type"], answer.body], [200, type, body], where);
    assert.equal(answer.headers["x-content-type-options"], "nosniff");
  }
  const head = await request(origin, "HEAD", "/updates/appcast.json");
  assert.deepEqual([head.status, head.headers["content-length"], head.body], [200, "13", ""]);

  const refused = [
    // No listings.
    "/updates/", "/updates/archives", "/updates/archives/",
    // Climbing out, plainly and encoded.
    "/updates/../secret.txt", "/updates/%2e%2e/secret.txt", "/updates/%2E%2E/secret.txt", "/updates/.%2e/secret.txt",
    "/updates/archives/../../secret.txt", "/updates/archives%2f..%2f..%2fsecret.txt", "/updates/..%5csecret.txt",
    "/updates/archives/%2e%2e%2f%2e%2e%2fsecret.txt", "/updates/%252e%252e/secret.txt", "/updates/...", "/updates/%c0%ae%c0%ae/secret.txt",
    // Links that lead out, dot files, absent or odd names, too deep, empty segments.
    "/updates/out.txt", "/updates/archives/up.txt", "/updates/outside/secret.txt", "/updates/.hidden", "/updates/missing.json",
    "/updates/a%00.json", "/updates/%zz", "/updates/a/b/c/d/e.json", "/updates//appcast.json", "/updates/appcast.json/",
  ];
  assert.ok(refused.length >= 15);
  for (const where of refused) {
    const answer = await request(origin, "GET", where);
    assert.equal(answer.status, 404, where);
    assert.ok(!answer.body.includes("secret"), where);
  }
  assert.equal((await request(origin, "POST", "/updates/appcast.json")).status, 405);
});

// A download the client gives up on, by the raw socket: the request, then gone after the
// first bytes (or before any).
async function abortedDownload(origin, where, { afterBytes = 1 } = {}) {
  const url = new URL(origin);
  const socket = net.connect(Number(url.port), url.hostname);
  await once(socket, "connect");
  socket.write(`GET ${where} HTTP/1.1\r\nHost: ${url.host}\r\n\r\n`);
  if (afterBytes > 0) await once(socket, "data");
  socket.destroy();
  await once(socket, "close");
}

test("aborted downloads close the file every time", async (t) => {
  const dir = temporaryDirectory(t);
  fs.writeFileSync(path.join(dir, "big.zip"), Buffer.alloc(8 << 20, 7));
  const { origin } = await startApp(t, { updatesDirectory: dir });
  await abortedDownload(origin, "/updates/big.zip");
  const before = openDescriptors();
  for (let i = 0; i < 200; i++) await abortedDownload(origin, "/updates/big.zip", { afterBytes: i % 5 });
  await eventually("the aborted downloads' files to be closed", () => openDescriptors() <= before + 2);
  const whole = await request(origin, "GET", "/updates/big.zip");
  assert.deepEqual([whole.status, whole.body.length], [200, 8 << 20]);
});

test("slow and idle connections time out; a reader that stops is cut off and its file closed", async (t) => {
  const dir = temporaryDirectory(t);
  // Larger than what the sockets' buffers take in.
  fs.writeFileSync(path.join(dir, "big.zip"), Buffer.alloc(32 << 20, 7));
  const limits = { ...serverLimits, headersMs: 300, requestMs: 600, keepAliveMs: 300, idleMs: 1500, responseMs: 2500, checkEveryMs: 50 };
  const { origin, server } = await startApp(t, { updatesDirectory: dir, limits });
  const url = new URL(origin);
  const connect = async () => {
    const socket = net.connect(Number(url.port), url.hostname);
    await once(socket, "connect");
    const received = [];
    socket.on("data", (d) => received.push(d));
    return { socket, received, closed: once(socket, "close") };
  };
  const connections = () => new Promise((resolve) => server.getConnections((error, n) => resolve(n)));
  const before = openDescriptors();
  // Headers that never end, a body that never comes, nothing at all.
  const slowHeaders = await connect();
  slowHeaders.socket.write(`GET /updates/big.zip HTTP/1.1\r\nHost: ${url.host}\r\n`);
  const slowBody = await connect();
  slowBody.socket.write(`POST /api/mac/pair HTTP/1.1\r\nHost: ${url.host}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{`);
  const silent = await connect();
  for (const c of [slowHeaders, slowBody, silent]) {
    await c.closed;
    assert.match(Buffer.concat(c.received).toString(), /^HTTP\/1\.1 408 /);
  }
  // A download nobody reads: the server lets go of it (the client, not reading, never hears).
  const stalled = net.connect(Number(url.port), url.hostname);
  stalled.pause();
  await once(stalled, "connect");
  stalled.write(`GET /updates/big.zip HTTP/1.1\r\nHost: ${url.host}\r\n\r\n`);
  await eventually("the server to have the download", async () => (await connections()) === 1);
  await eventually("the server to cut the stalled download off", async () => (await connections()) === 0);
  await eventually("the stalled download's file to be closed", () => openDescriptors() <= before + 1);
  stalled.destroy();
});
