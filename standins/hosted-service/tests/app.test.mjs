import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { codeLifetimeMs, codePattern, formTokenLifetimeMs } from "../lib/account.mjs";
import { contentSecurityPolicy } from "../lib/app.mjs";
import {
  codeOf, formTokenOf, freshCode, linkOf, postJSON, publicOrigin, request, startApp, temporaryDirectory,
} from "./helpers.mjs";

test("the pairing page hands out a fresh code each time, with its link, and loads nothing from elsewhere", async (t) => {
  const { origin, logs, stateDirectory } = await startApp(t);
  const page = await request(origin, "GET", "/app?settings=vesprin-server");
  assert.equal(page.status, 200);
  assert.equal(page.headers["content-type"], "text/html; charset=utf-8");
  assert.equal(page.headers["content-security-policy"], contentSecurityPolicy);
  assert.match(contentSecurityPolicy, /default-src 'none'/);
  assert.equal(page.headers["cache-control"], "no-store");
  assert.equal(page.headers["x-frame-options"], "DENY");
  const code = codeOf(page.body);
  assert.match(code, codePattern);
  assert.ok(page.body.includes(`data-code="${code}"`), "the copy button carries the code");
  assert.equal(linkOf(page.body), `vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=${code}`);
  const link = new URL(linkOf(page.body));
  assert.deepEqual([link.searchParams.get("origin"), link.searchParams.get("code")], [publicOrigin, code]);
  for (const [, url] of page.body.matchAll(/(?:src|href)="([^"]*)"/g))
    assert.ok(url.startsWith("/") || url.startsWith("vesprin-server:"), `an outside resource: ${url}`);

  const again = codeOf((await request(origin, "GET", "/app?settings=vesprin-server")).body);
  assert.notEqual(again, code);
  // A look at the headers hands out nothing.
  const head = await request(origin, "HEAD", "/app?settings=vesprin-server");
  assert.equal(head.status, 200);
  assert.equal(JSON.parse(fs.readFileSync(path.join(stateDirectory, "state.json"), "utf8")).codes.length, 2);
  for (const asset of ["/app/assets/app.css", "/app/assets/pairing.js"]) assert.equal((await request(origin, "GET", asset)).status, 200, asset);
  assert.equal((await request(origin, "GET", "/app/assets/../state.json")).status, 404);
  assert.ok(!logs.join("\n").includes(code.slice(13)), "a code was logged");
  assert.ok(!fs.readFileSync(path.join(stateDirectory, "state.json"), "utf8").includes(code.slice(13)), "a code was stored");
});

test("a fresh code pairs once; spent, expired, unknown and malformed codes are refused with a reason", async (t) => {
  const { origin, logs, advance } = await startApp(t);
  const code = await freshCode(origin);
  const paired = await postJSON(origin, "/api/mac/pair", { code, name: "Alex’s Mac" });
  assert.equal(paired.status, 200);
  const answer = JSON.parse(paired.body);
  assert.deepEqual(Object.keys(answer).sort(), ["account", "computer", "token"]);
  assert.deepEqual(answer.computer.ownerControls, { gui: false, screen: false });
  assert.equal(answer.computer.name, "Alex’s Mac");

  const late = await freshCode(origin);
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
  const { token, computer } = JSON.parse((await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin) })).body);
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
  const code = await freshCode(origin);
  const json = { "Content-Type": "application/json" };
  const pairBody = JSON.stringify({ code });
  const cases = [
    ["GET", "/app?settings=vesprin-server", { headers: { Host: "evil.example" } }, 421],
    ["GET", "/app?settings=vesprin-server", { headers: { Host: "localhost:47081" } }, 421],
    ["GET", "/app?settings=vesprin-server", { headers: { Host: "localhost:47080" } }, 200],
    ["PUT", "/app?settings=vesprin-server", {}, 405],
    ["GET", "/app?settings=vesprin-server&settings=computers", {}, 400],
    ["GET", "/app?settings=unknown", {}, 404],
    ["GET", `/app?settings=vesprin-server&x=${"a".repeat(2100)}`, {}, 414],
    ["GET", "/app/../api/mac/pair", {}, 404],
    ["GET", "/app?settings=computers", { headers: { "Content-Length": "3" }, body: "abc" }, 400],
    ["GET", "/api/mac/pair", {}, 405],
    ["POST", "/api/mac/pair", { headers: { "Content-Type": "text/plain" }, body: pairBody }, 415],
    ["POST", "/api/mac/pair", { headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: `code=${code}` }, 415],
    ["POST", "/api/mac/pair", { headers: json, body: JSON.stringify({ code, pad: "x".repeat(5000) }) }, 413],
    ["POST", "/api/mac/pair", { headers: json, body: JSON.stringify({ code, extra: 1 }) }, 400],
    ["POST", "/api/mac/pair", { headers: json, body: `[${pairBody}]` }, 400],
    ["POST", "/api/mac/pair", { headers: json, body: "{" }, 400],
    ["POST", "/api/mac/pair", { headers: json, body: JSON.stringify({ code, previous: "x" }) }, 400],
    ["POST", "/api/mac/pair", { headers: { ...json, Origin: "https://evil.example" }, body: pairBody }, 403],
    ["OPTIONS", "/api/mac/pair", { headers: { Origin: "https://evil.example" } }, 405],
    ["GET", "/nothing", {}, 404],
  ];
  for (const [method, where, options, status] of cases) {
    const answer = await request(origin, method, where, options);
    assert.equal(answer.status, status, `${method} ${where.slice(0, 60)} ${JSON.stringify(options).slice(0, 80)}`);
    if (status === 405) assert.ok(answer.headers.allow !== undefined);
  }
  assert.equal(store.state.computers.length, 0, "a refused request paired");
  assert.equal((await postJSON(origin, "/api/mac/pair", { code })).status, 200, "the code was spent by a refused request");
  assert.equal((await request(origin, "GET", "/")).headers.location, "/app?settings=computers");
});

test("owner controls switch only through a form of this service's own page", async (t) => {
  const { origin, store, advance, logs } = await startApp(t);
  const { computer } = JSON.parse((await postJSON(origin, "/api/mac/pair", { code: await freshCode(origin), name: "Studio" })).body);
  const page = await request(origin, "GET", "/app?settings=computers");
  assert.ok(page.body.includes("<h2>Studio</h2>"));
  assert.ok(page.body.includes("Agents can open apps on this Mac") && page.body.includes("Members can watch and control this screen"));
  const token = formTokenOf(page.body);
  // A posted form; a header given as undefined is left out.
  const form = (fields, headers = {}) => {
    const all = { "Content-Type": "application/x-www-form-urlencoded", Origin: origin, ...headers };
    for (const name of Object.keys(all)) if (all[name] === undefined) delete all[name];
    return request(origin, "POST", "/app/computers/controls", { headers: all, body: new URLSearchParams(fields).toString() });
  };
  const controls = () => store.state.computers[0].ownerControls;

  const saved = await form({ computer: computer.id, token, gui: "on" });
  assert.deepEqual([saved.status, saved.headers.location], [303, "/app?settings=computers&saved=1"]);
  assert.deepEqual(controls(), { gui: true, screen: false });
  assert.ok((await request(origin, "GET", saved.headers.location)).body.includes("Owner controls saved."));
  // The public origin is this service's origin too.
  assert.equal((await form({ computer: computer.id, token, gui: "on", screen: "on" }, { Origin: publicOrigin })).status, 303);
  assert.deepEqual(controls(), { gui: true, screen: true });

  const refusals = [
    [{ computer: computer.id, gui: "on" }, {}, 403],
    [{ computer: computer.id, token: "1.x" }, {}, 403],
    [{ computer: computer.id, token }, { Origin: "https://evil.example" }, 403],
    [{ computer: computer.id, token }, { Origin: undefined, "Sec-Fetch-Site": "cross-site" }, 403],
    [{ computer: computer.id, token }, { "Content-Type": "multipart/form-data" }, 415],
    [{ computer: computer.id, token, admin: "on" }, {}, 400],
    [{ computer: computer.id, token, gui: "yes" }, {}, 400],
    [{ computer: "00000000-0000-4000-8000-000000000000", token }, {}, 404],
  ];
  for (const [fields, headers, status] of refusals)
    assert.equal((await form(fields, headers)).status, status, JSON.stringify([fields, headers]));
  advance(formTokenLifetimeMs + 1);
  assert.equal((await form({ computer: computer.id, token })).status, 403, "an old page's form was taken");
  assert.deepEqual(controls(), { gui: true, screen: true });
  assert.deepEqual(logs.filter((l) => l.includes("owner_controls_changed")).length, 2);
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
    "/updates/", "/updates/archives", "/updates/archives/", "/updates/../secret.txt", "/updates/%2e%2e/secret.txt",
    "/updates/archives%2f..%2f..%2fsecret.txt", "/updates/.hidden", "/updates/out.txt", "/updates/missing.json",
    "/updates/a%00.json", "/updates/%zz", "/updates/a/b/c/d/e.json", "/updates//appcast.json", "/updates/appcast.json/",
  ];
  for (const where of refused) assert.equal((await request(origin, "GET", where)).status, 404, where);
  assert.equal((await request(origin, "POST", "/updates/appcast.json")).status, 405);
});
