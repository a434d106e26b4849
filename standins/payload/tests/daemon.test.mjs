import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { once } from "node:events";
import { spawn } from "node:child_process";
import { ServiceDaemon, timing } from "../cloud-runner/daemon.mjs";
import { alive } from "../cloud-runner/common.mjs";
import { temporaryTree, mode, read, rootOnly } from "./helpers.mjs";
import { answerRequests } from "./fake_helper.mjs";
import { fakeTools } from "./fake_tools.mjs";

async function until(predicate, what, ms = 10000) {
  for (const end = Date.now() + ms; !predicate(); await new Promise((r) => setTimeout(r, 50)))
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
}

// A tree with the runtime as installed: the holder runs from it.
function installedTree(t) {
  const paths = temporaryTree(t);
  fs.mkdirSync(paths.runtime, { mode: 0o755 });
  fs.symlinkSync(process.execPath, path.join(paths.runtime, "node"));
  return paths;
}

function setUp(t, options = {}) {
  const paths = installedTree(t);
  const tools = fakeTools();
  const lines = [];
  let now = 1_000_000;
  const daemon = new ServiceDaemon(paths, {
    run: tools.run, clock: () => now, logger: (event, fields = {}) => lines.push({ event, ...fields }), ...options,
  });
  daemon.start();
  return { paths, tools, lines, daemon, advance: (ms) => { now += ms; } };
}

function trigger(paths, name, content) {
  fs.writeFileSync(path.join(paths.spool, name), JSON.stringify(content), { mode: 0o600 });
}

test("a session: account made as the helper expects, hold held, removal queued and retried", { skip: rootOnly }, async (t) => {
  const { paths, tools, lines, daemon, advance } = setUp(t);
  assert.equal(mode(paths.config), 0o600);
  assert.equal(mode(paths.spool), 0o700);

  trigger(paths, "session-a.json", { seconds: 1 });
  await daemon.tick();
  await until(() => lines.some((l) => l.event === "session_started"), "the session");
  const started = lines.find((l) => l.event === "session_started");
  assert.equal(started.user, "_vesprin_s5000");
  const holder = Number(read(paths.hold));
  assert.ok(holder !== Number(started.pid) && alive(holder), "the hold names a live holder");
  const u = "/usr/bin/dscl . -create /Users/_vesprin_s5000";
  assert.deepEqual(tools.calls.filter((c) => c.includes("-create")), [
    "/usr/bin/dscl . -create /Groups/_vesprin_s5000",
    "/usr/bin/dscl . -create /Groups/_vesprin_s5000 PrimaryGroupID 5000",
    u, `${u} UniqueID 5000`, `${u} PrimaryGroupID 5000`, `${u} RealName Vesprin session 5000`,
    `${u} IsHidden 1`, `${u} NFSHomeDirectory /var/empty`, `${u} UserShell /usr/bin/false`,
  ]);
  // The session process runs as the session user.
  assert.equal(fs.statSync(`/proc/${started.pid}`).uid, 5000);

  await until(() => lines.some((l) => l.event === "session_ended"), "the end of the session");
  assert.equal(fs.existsSync(paths.hold), false);
  await until(() => !alive(holder), "the holder to end");
  await daemon.tick();
  const answered = answerRequests(paths.queueDirectory, { "/Users/_vesprin_s5000": "full_disk_access_required" });
  assert.deepEqual(answered.sort(), ["/Groups/_vesprin_s5000", "/Users/_vesprin_s5000"]);
  await daemon.tick();
  assert.deepEqual(lines.filter((l) => l.event === "removal_failed" || l.event === "record_removed"), [
    { event: "removal_failed", error: "full_disk_access_required", record: "/Users/_vesprin_s5000" },
    { event: "record_removed", record: "/Groups/_vesprin_s5000" },
  ]);
  assert.deepEqual(JSON.parse(read(paths.sessionState)).pending, ["/Users/_vesprin_s5000"]);
  assert.equal(fs.readdirSync(paths.queueDirectory).filter((n) => n.startsWith("res-")).length, 0);

  // Access granted: the next attempt succeeds and nothing is left to remove.
  advance(timing.retry);
  await daemon.tick();
  assert.deepEqual(answerRequests(paths.queueDirectory, {}), ["/Users/_vesprin_s5000"]);
  await daemon.tick();
  assert.ok(lines.some((l) => l.event === "record_removed" && l.record === "/Users/_vesprin_s5000"));
  assert.deepEqual(JSON.parse(read(paths.sessionState)).pending, []);

  // The next session takes the next number.
  trigger(paths, "session-b.json", { seconds: 1 });
  await daemon.tick();
  await until(() => lines.filter((l) => l.event === "session_started").length === 2, "a second session");
  assert.equal(lines.filter((l) => l.event === "session_started")[1].user, "_vesprin_s5001");
});

test("a record that is not a session account is asked for once and dropped when refused", { skip: rootOnly }, async (t) => {
  const { paths, lines, daemon, advance } = setUp(t);
  trigger(paths, "remove-x.json", { record: "/Users/alex" });
  await daemon.tick();
  assert.deepEqual(answerRequests(paths.queueDirectory, { "/Users/alex": "not_a_session_user" }), ["/Users/alex"]);
  await daemon.tick();
  assert.ok(lines.some((l) => l.event === "removal_failed" && l.error === "not_a_session_user" && l.record === "/Users/alex"));
  advance(timing.retry);
  await daemon.tick();
  assert.deepEqual(answerRequests(paths.queueDirectory, {}), []);
});

test("paused: no session starts; malformed triggers are dropped", { skip: rootOnly }, async (t) => {
  const { paths, lines, daemon } = setUp(t);
  fs.writeFileSync(paths.paused, "");
  trigger(paths, "session-a.json", { seconds: 1 });
  trigger(paths, "session-b.json", { seconds: 0 });
  await daemon.tick();
  assert.deepEqual(lines.map((l) => l.event), ["session_refused", "trigger_ignored"]);
  assert.deepEqual(fs.readdirSync(paths.spool), []);
});

test("status.json follows the files and is written root-readable", { skip: rootOnly }, async (t) => {
  const { paths, daemon, advance } = setUp(t);
  await daemon.tick();
  const first = JSON.parse(read(paths.status));
  assert.deepEqual({ ...first, updatedAt: undefined }, { paired: false, state: "unpaired", paused: false, updatedAt: undefined });
  assert.equal(mode(paths.status), 0o644);
  fs.writeFileSync(paths.config, JSON.stringify({ origin: "https://a.example", computerId: "c" }), { mode: 0o600 });
  fs.writeFileSync(paths.paused, "");
  fs.writeFileSync(paths.helperStatus, '{"checkedAt":"x","fullDiskAccess":false}\n');
  advance(1000);
  await daemon.tick();
  const second = JSON.parse(read(paths.status));
  assert.equal(second.paired, true);
  assert.equal(second.state, "online");
  assert.equal(second.paused, true);
  assert.equal(second.fullDiskAccess, false);
  assert.deepEqual(second.ownerControls, { gui: false, screen: false });
  assert.match(second.updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
});

test("a restart keeps the pairing and removes accounts of sessions the previous run left behind", { skip: rootOnly }, async (t) => {
  const paths = temporaryTree(t);
  const config = '{"computerId":"c","origin":"https://a.example"}\n';
  fs.writeFileSync(paths.config, config, { mode: 0o600 });
  fs.writeFileSync(paths.sessionState, JSON.stringify({ nextNumber: 5003, active: [{ number: 5002, pid: 999999999 }], pending: [] }));
  const daemon = new ServiceDaemon(paths, { run: fakeTools().run, logger: () => {} });
  daemon.start();
  await daemon.tick();
  assert.deepEqual(answerRequests(paths.queueDirectory, {}).sort(), ["/Groups/_vesprin_s5002", "/Users/_vesprin_s5002"]);
  assert.equal(read(paths.config), config);
  assert.equal(JSON.parse(read(paths.status)).paired, true);
});

test("uninstalling: sessions are stopped, their accounts handed over, and the daemon goes quiet", { skip: rootOnly }, async (t) => {
  const { paths, lines, daemon, advance } = setUp(t);
  trigger(paths, "session-long.json", { seconds: 600 });
  await daemon.tick();
  await until(() => lines.some((l) => l.event === "session_started"), "the session");
  const pid = Number(lines.find((l) => l.event === "session_started").pid);
  fs.writeFileSync(paths.uninstalling, `${process.pid}\n`);
  await daemon.tick();
  await until(() => !fs.existsSync(`/proc/${pid}`) || read(`/proc/${pid}/stat`).split(" ")[2] === "Z", "the session process to end");
  assert.equal(fs.existsSync(paths.hold), false);
  assert.equal(read(paths.serviceStopped), `${process.pid}\n`);
  const state = JSON.parse(read(paths.sessionState));
  assert.deepEqual([state.active, state.pending], [[], ["/Users/_vesprin_s5000", "/Groups/_vesprin_s5000"]]);
  fs.rmSync(paths.status);
  advance(timing.statusRefresh);
  await daemon.tick();
  assert.equal(fs.existsSync(paths.status), false);
  await new Promise((r) => setTimeout(r, 100));  // the session's exit arrives and changes nothing
  assert.deepEqual(JSON.parse(read(paths.sessionState)), state);

  // The uninstall gave up and took its marker back: the service carries on with the removals.
  fs.rmSync(paths.uninstalling);
  advance(timing.retry);
  await daemon.tick();
  assert.equal(fs.existsSync(paths.serviceStopped), false);
  assert.equal(fs.existsSync(paths.status), true);
  assert.deepEqual(answerRequests(paths.queueDirectory, {}).sort(), ["/Groups/_vesprin_s5000", "/Users/_vesprin_s5000"]);
});

// What the supervisor's wait honours: the hold file names a live process.
function holdInForce(paths) {
  const text = fs.existsSync(paths.hold) ? read(paths.hold).trim() : "";
  return /^[0-9]+$/.test(text) && alive(Number(text));
}

test("two sessions started at once get accounts of their own", { skip: rootOnly }, async (t) => {
  const { paths, lines, daemon } = setUp(t);
  trigger(paths, "session-a.json", { seconds: 1 });
  trigger(paths, "session-b.json", { seconds: 1 });
  await daemon.tick();
  await until(() => lines.filter((l) => l.event === "session_started").length === 2, "both sessions");
  assert.deepEqual(lines.filter((l) => l.event === "session_started").map((l) => l.user), ["_vesprin_s5000", "_vesprin_s5001"]);
  await until(() => lines.filter((l) => l.event === "session_ended").length === 2, "the end of both");
});

test("the hold lasts until the last session ends, also across a daemon restart", { skip: rootOnly }, async (t) => {
  const paths = installedTree(t);
  const first = spawn(process.execPath, [new URL("./daemon_process.mjs", import.meta.url).pathname, paths.appDirectory, paths.queueDirectory],
    { stdio: ["ignore", "pipe", "inherit"] });
  t.after(() => first.kill("SIGKILL"));
  const lines = [];
  readline.createInterface({ input: first.stdout }).on("line", (line) => lines.push(JSON.parse(line)));
  await until(() => fs.existsSync(paths.spool), "the first daemon");
  trigger(paths, "session-long.json", { seconds: 4 });
  trigger(paths, "session-short.json", { seconds: 1 });
  const started = () => lines.filter((l) => l.event === "session_started");
  await until(() => started().length === 2, "both sessions");
  const [long, short] = started().map((l) => Number(l.pid));
  assert.deepEqual(started().map((l) => l.user), ["_vesprin_s5000", "_vesprin_s5001"]);
  const holder = Number(read(paths.hold));
  assert.ok(![long, short].includes(holder));

  // The daemon goes away with both sessions running; the newer, shorter one ends first.
  first.kill("SIGKILL");
  await once(first, "exit");
  await until(() => !alive(short), "the short session to end");
  assert.ok(alive(long));
  assert.ok(holdInForce(paths), "the hold ended with the newest session while an older one runs");
  assert.equal(Number(read(paths.hold)), holder);

  // A daemon started meanwhile takes the hold over instead of starting a second holder, and
  // releases it once the last session has ended.
  const second = new ServiceDaemon(paths, { run: fakeTools().run, logger: () => {} });
  second.start();
  await second.tick();
  assert.equal(Number(read(paths.hold)), holder);
  await until(() => !alive(long), "the long session to end");
  await second.tick();
  assert.equal(fs.existsSync(paths.hold), false);
  await until(() => !alive(holder), "the holder to end");
  assert.deepEqual(JSON.parse(read(paths.sessionState)).pending.sort(),
    ["/Groups/_vesprin_s5000", "/Groups/_vesprin_s5001", "/Users/_vesprin_s5000", "/Users/_vesprin_s5001"]);
});

test("owner controls are asked of the paired account every few seconds and shown in status.json", { skip: rootOnly }, async (t) => {
  const asked = [];
  let answer = { computerId: "c1", ownerControls: { gui: true, screen: false } };
  const account = {
    async computer(origin, token) {
      asked.push([origin, token]);
      if (answer instanceof Error) throw answer;
      return answer;
    },
  };
  const { paths, lines, daemon, advance } = setUp(t, { account });
  const settle = () => new Promise((r) => setImmediate(r));
  const shown = () => JSON.parse(read(paths.status)).ownerControls;
  const pairing = (computerId, token, ownerControls) =>
    fs.writeFileSync(paths.config, JSON.stringify({ computerId, origin: "http://localhost:47080", ownerControls, token }), { mode: 0o600 });

  pairing("c1", "tok1", { gui: false, screen: false });
  await daemon.tick();
  await settle();
  assert.deepEqual(asked, [["http://localhost:47080", "tok1"]]);
  assert.deepEqual(shown(), { gui: true, screen: false });
  await daemon.tick();
  assert.equal(asked.length, 1, "asked again before its time");

  answer = { computerId: "c1", ownerControls: { gui: true, screen: true } };
  advance(timing.ownerControls);
  await daemon.tick();
  await settle();
  assert.deepEqual(shown(), { gui: true, screen: true });
  assert.deepEqual(lines.filter((l) => l.event === "owner_controls"),
    [{ event: "owner_controls", gui: "true", screen: "false" }, { event: "owner_controls", gui: "true", screen: "true" }]);

  // The account out of reach: the last answer stays, the problem is logged once.
  answer = new Error("could not reach Vesprin at http://localhost:47080: nothing answers there");
  for (let i = 0; i < 2; i++) {
    advance(timing.ownerControls);
    await daemon.tick();
    await settle();
  }
  assert.equal(asked.length, 4);
  assert.deepEqual(shown(), { gui: true, screen: true });
  assert.deepEqual(lines.filter((l) => l.event === "owner_controls_unavailable").map((l) => l.reason), [answer.message]);

  // Paired anew: asked at once; until it answers, the controls are the new pairing's.
  answer = new Promise(() => {});
  account.computer = async (origin, token) => { asked.push([origin, token]); return answer; };
  pairing("c2", "tok2", { gui: false, screen: false });
  advance(1000);
  await daemon.tick();
  assert.deepEqual(asked.at(-1), ["http://localhost:47080", "tok2"]);
  assert.deepEqual(shown(), { gui: false, screen: false });

  // A pairing without a token (made before the account kept one) is never asked about.
  const quiet = setUp(t, { account: { computer: async () => assert.fail("asked") } });
  fs.writeFileSync(quiet.paths.config, JSON.stringify({ computerId: "c", origin: "https://a.example" }), { mode: 0o600 });
  await quiet.daemon.tick();
  assert.deepEqual(JSON.parse(read(quiet.paths.status)).ownerControls, { gui: false, screen: false });
});
