// The service as its own command, and the payload's tool and daemon pairing against it.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { once } from "node:events";
import { spawn } from "node:child_process";
import { main as tool } from "../../payload/cloud-runner/tool.mjs";
import { ServiceDaemon } from "../../payload/cloud-runner/daemon.mjs";
import { temporaryTree } from "../../payload/tests/helpers.mjs";
import net from "node:net";
import { serverLimits } from "../lib/server.mjs";
import {
  codeOf, formTokenOf, freshCode, linkOf, postForm, postJSON, request, signIn, temporaryDirectory, writeOwnerPassword,
} from "./helpers.mjs";

const command = new URL("../hosted-service.mjs", import.meta.url).pathname;
const rootOnly = process.getuid() === 0 ? false : "needs root: the tool's files are judged by their owner";

// A state directory with the owner's password, as `macsim create` makes it.
function stateWithPassword(t) {
  const state = path.join(temporaryDirectory(t), "state");
  fs.mkdirSync(state, { mode: 0o700 });
  writeOwnerPassword(state);
  return state;
}

// Starts the command; resolves once it has printed its origin and logged where it listens.
// extraFd: a descriptor of this process that the command gets as its descriptor 3.
async function launch(t, args, { extraFd, readyPipe = false } = {}) {
  const stdio = ["ignore", "pipe", "pipe", ...(extraFd === undefined ? [] : [extraFd]), ...(readyPipe ? ["pipe"] : [])];
  const child = spawn(process.execPath, [command, ...args], { stdio });
  t.after(() => child.kill("SIGKILL"));
  const lines = [];
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d));
  readline.createInterface({ input: child.stdout }).on("line", (line) => lines.push(line));
  const exited = once(child, "exit");
  for (const end = Date.now() + 10000; lines.length < 2; await new Promise((r) => setTimeout(r, 20))) {
    if (child.exitCode !== null || Date.now() > end) assert.fail(`no origin printed: ${Buffer.concat(stderr)}`);
  }
  return { child, origin: lines[0], address: JSON.parse(lines[1]).address, lines, exited };
}

// Runs the command to its end: {status, stderr}.
async function runToEnd(args) {
  const child = spawn(process.execPath, [command, ...args], { stdio: ["ignore", "ignore", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d));
  const [status] = await once(child, "exit");
  return { status, stderr: Buffer.concat(stderr).toString() };
}

test("the command prints its origin first and keeps its state, private, across restarts", async (t) => {
  const state = stateWithPassword(t);
  const first = await launch(t, ["--listen", "127.0.0.1:0", "--state", state]);
  assert.match(first.origin, /^http:\/\/127\.0\.0\.1:[0-9]+$/);
  assert.equal(JSON.parse(first.lines[1]).signIn, true);
  const cookie = await signIn(first.origin);
  const code = await freshCode(first.origin, cookie);
  const { token } = JSON.parse((await postJSON(first.origin, "/api/mac/pair", { code })).body);
  first.child.kill("SIGTERM");
  assert.deepEqual(await first.exited, [0, null]);
  assert.equal(fs.statSync(state).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(state, "state.json")).mode & 0o777, 0o600);
  assert.ok(first.lines.slice(1).every((line) => !line.includes(code.slice(13)) && !line.includes(token.slice(12))));

  const second = await launch(t, ["--listen", "127.0.0.1:0", "--state", state, "--public-origin", "http://localhost:47080"]);
  assert.equal(second.origin, "http://localhost:47080");
  const origin = second.address;
  assert.match(origin, /^http:\/\/127\.0\.0\.1:[0-9]+$/);
  assert.equal((await request(origin, "GET", "/api/mac/computer", { headers: { Authorization: `Bearer ${token}` } })).status, 200);
  // The owner's session lives on too.
  const page = (await request(origin, "GET", "/app?settings=vesprin-server", { headers: { Cookie: cookie } })).body;
  assert.equal(linkOf(page), `vesprin-server://pair?origin=http%3A%2F%2Flocalhost%3A47080&code=${codeOf(page)}`);
});

test("the command serves the listening socket it is handed, and nothing else", async (t) => {
  const held = net.createServer();
  held.listen(0, "127.0.0.1");
  await once(held, "listening");
  const { port } = held.address();
  const service = await launch(t, ["--socket-fd", "3", "--ready-fd", "4", "--state", stateWithPassword(t)],
    { extraFd: held._handle.fd, readyPipe: true });
  // It says it is ready once it serves, and closes its end.
  const said = [];
  service.child.stdio[4].on("data", (d) => said.push(d));
  await once(service.child.stdio[4], "end");
  assert.equal(Buffer.concat(said).toString(), "ready\n");
  // Only the command answers on it from here on.
  held.close();
  assert.equal(service.origin, "http://localhost:47080");
  assert.equal(service.address, `http://127.0.0.1:${port}`);
  assert.equal((await request(service.address, "GET", "/app/sign-in")).status, 200);

  const notSocket = fs.openSync(command, "r");
  t.after(() => fs.closeSync(notSocket));
  const child = spawn(process.execPath, [command, "--socket-fd", "3", "--state", stateWithPassword(t)], { stdio: ["ignore", "ignore", "pipe", notSocket] });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d));
  const [status] = await once(child, "exit");
  assert.equal(status, 1);
  assert.match(Buffer.concat(stderr).toString(), /^hosted-service: cannot listen on descriptor 3: /);
});

// What shut everyone out for half a minute: a client holding every connection idle.
test("idle connections, however many, do not shut other clients out", async (t) => {
  const { origin } = await launch(t, ["--listen", "127.0.0.1:0", "--state", stateWithPassword(t)]);
  const url = new URL(origin);
  const idle = [];
  t.after(() => idle.forEach((s) => s.destroy()));
  for (let i = 0; i < serverLimits.connections + 20; i++) {
    const socket = net.connect(Number(url.port), url.hostname);
    socket.on("error", () => {});
    idle.push(socket);
  }
  await Promise.all(idle.map((s) => once(s, "connect")));
  const answer = await request(origin, "GET", "/app/sign-in");
  assert.equal(answer.status, 200);
});

test("the command refuses a state it cannot trust and a command line it does not know", async (t) => {
  const dir = temporaryDirectory(t);
  const corrupt = path.join(dir, "corrupt");
  fs.mkdirSync(corrupt, { mode: 0o700 });
  fs.writeFileSync(path.join(corrupt, "state.json"), '{"version":1}\n');
  fs.symlinkSync(corrupt, path.join(dir, "link"));
  const badPassword = path.join(dir, "bad-password");
  fs.mkdirSync(badPassword, { mode: 0o700 });
  fs.writeFileSync(path.join(badPassword, "owner-password-hash"), "hunter2\n", { mode: 0o600 });
  const openPassword = stateWithPassword(t);
  fs.chmodSync(path.join(openPassword, "owner-password-hash"), 0o622);
  const cases = [
    [["--state", corrupt], 1, "is not a state file of this service"],
    [["--state", badPassword], 1, "owner-password-hash is not a password hash this service takes"],
    [["--state", openPassword], 1, "owner-password-hash: not a file of this service"],
    [["--state", path.join(dir, "link")], 1, "is not a directory"],
    [["--state", path.join(dir, "missing", "deeper")], 1, "cannot create the state directory"],
    [["--public-origin", "localhost:0"], 2, "not a web origin: localhost:0"],
  ];
  if (process.getuid() === 0) {
    const theirs = path.join(dir, "theirs");
    fs.mkdirSync(theirs, { mode: 0o700 });
    fs.chownSync(theirs, 65534, 65534);
    cases.push([["--state", theirs], 1, "belongs to another user"]);
  }
  for (const [args, status, message] of cases) {
    const result = await runToEnd(["--listen", "127.0.0.1:0", ...args]);
    assert.equal(result.status, status, args.join(" "));
    assert.ok(result.stderr.startsWith("hosted-service: ") && result.stderr.includes(message), result.stderr);
  }
  assert.equal(fs.readFileSync(path.join(corrupt, "state.json"), "utf8"), '{"version":1}\n', "the state was replaced");
});

test("the tool pairs with the page's code, the daemon shows the owner controls, uninstall leaves", { skip: rootOnly }, async (t) => {
  const { origin } = await launch(t, ["--listen", "127.0.0.1:0", "--state", stateWithPassword(t)]);
  const cookie = await signIn(origin);
  const paths = temporaryTree(t);
  const stdin = (text) => {
    const file = path.join(paths.appDirectory, "..", "stdin");
    fs.writeFileSync(file, text);
    const fd = fs.openSync(file, "r");
    t.after(() => fs.closeSync(fd));
    return fd;
  };
  const errors = [];
  const stderr = { write: (text) => errors.push(text) };
  const pairWith = async (code, at = origin) => tool(["pair", "--origin", at], { paths, stdinFd: stdin(`${code}\n`), stderr });

  const code = await freshCode(origin, cookie);
  assert.equal(await pairWith(code), 0, errors.join(""));
  const config = JSON.parse(fs.readFileSync(paths.config, "utf8"));
  assert.equal(config.origin, origin);
  const answer = await request(origin, "GET", "/api/mac/computer", { headers: { Authorization: `Bearer ${config.token}` } });
  assert.equal(JSON.parse(answer.body).computer.id, config.computerId);

  // The same code again, and an origin where nothing answers.
  assert.equal(await pairWith(code), 1);
  assert.equal(errors.pop(), "vesprin-server: This pairing code has already been used.\n");
  const closed = origin.replace(/:[0-9]+$/, ":1");
  assert.equal(await pairWith(await freshCode(origin, cookie), closed), 1);
  assert.equal(errors.pop(), `vesprin-server: could not reach Vesprin at ${closed}: nothing answers there\n`);

  // The owner switches a control on the page; the daemon shows it.
  const daemon = new ServiceDaemon(paths, { logger: () => {}, run: async () => ({ status: 0, output: "", error: "" }) });
  daemon.start();
  const page = (await request(origin, "GET", "/app?settings=computers", { headers: { Cookie: cookie } })).body;
  const posted = await postForm(origin, "/app/computers/controls", { computer: config.computerId, token: formTokenOf(page), screen: "on" },
    { Cookie: cookie });
  assert.equal(posted.status, 303);
  await daemon.tick();
  for (const end = Date.now() + 5000; JSON.parse(fs.readFileSync(paths.status, "utf8")).ownerControls?.screen !== true;) {
    assert.ok(Date.now() < end, "status.json never showed the owner controls");
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(JSON.parse(fs.readFileSync(paths.status, "utf8")).ownerControls, { gui: false, screen: true });

  // Uninstalling removes the Computer from the account (the daemon goes quiet meanwhile).
  const ticking = setInterval(() => daemon.tick(), 100);
  t.after(() => clearInterval(ticking));
  assert.equal(await tool(["uninstall", "--keep-app"], { paths, stderr, run: async () => ({ status: 0, output: "", error: "" }) }), 0, errors.join(""));
  assert.equal((await request(origin, "GET", "/api/mac/computer", { headers: { Authorization: `Bearer ${config.token}` } })).status, 401);
});
