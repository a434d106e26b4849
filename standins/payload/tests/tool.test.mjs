import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import os from "node:os";
import { main } from "../cloud-runner/tool.mjs";
import { AccountError } from "../cloud-runner/account.mjs";
import { temporaryTree, mode, read, rootOnly } from "./helpers.mjs";
import { answerRequests } from "./fake_helper.mjs";

const code = "vsp_mac_pair_" + "Ab3_-".repeat(8) + "xyz";

function capture() {
  const chunks = [];
  return { write: (text) => chunks.push(text), text: () => chunks.join("") };
}

function stdinWith(t, paths, text) {
  const file = path.join(paths.appDirectory, "..", "stdin");
  fs.writeFileSync(file, text);
  const fd = fs.openSync(file, "r");
  t.after(() => fs.closeSync(fd));
  return fd;
}

async function tool(t, paths, args, { input = "", isRoot = true, run, account } = {}) {
  const stderr = capture();
  const status = await main(args, { paths, stdinFd: stdinWith(t, paths, input), isRoot, stderr, run, account });
  return { status, stderr: stderr.text() };
}

test("usage errors exit 2; everything needs root", async (t) => {
  const paths = temporaryTree(t);
  const usage = await tool(t, paths, ["pair", "--origin", "https://a.example", code]);
  assert.deepEqual(usage, {
    status: 2, stderr: "vesprin-server: pair takes no further arguments: give the pairing code on standard input\n",
  });
  assert.equal(fs.existsSync(paths.config), false);
  const notRoot = await tool(t, paths, ["pause"], { isRoot: false });
  assert.deepEqual(notRoot, { status: 1, stderr: "vesprin-server: pause must be run as root\n" });
  assert.equal(fs.existsSync(paths.paused), false);
});

// The account's service as the tool sees it, recording every call; answers and failures set
// per test.
function fakeAccount() {
  const account = {
    calls: [],
    pairFailure: null,
    leaveFailure: null,
    async pair(origin, code, options) {
      account.calls.push(["pair", origin, code, options]);
      if (account.pairFailure !== null) throw account.pairFailure;
      return { computerId: `computer-${account.calls.length}`, token: `token-${account.calls.length}`, ownerControls: { gui: true, screen: false } };
    },
    async leave(origin, token) {
      account.calls.push(["leave", origin, token]);
      if (account.leaveFailure !== null) throw account.leaveFailure;
    },
  };
  return account;
}

test("pair: the code from standard input goes to the account, which names the Computer; the code is not stored", { skip: rootOnly }, async (t) => {
  const paths = temporaryTree(t);
  const account = fakeAccount();
  const ok = await tool(t, paths, ["pair", "--origin", "HTTPS://Vesprin.Example/"], { input: `  ${code}\nignored\n`, account });
  assert.deepEqual(ok, { status: 0, stderr: "" });
  assert.deepEqual(account.calls, [["pair", "https://vesprin.example", code, { name: os.hostname(), previous: undefined }]]);
  const config = JSON.parse(read(paths.config));
  assert.deepEqual([config.origin, config.computerId, config.token], ["https://vesprin.example", "computer-1", "token-1"]);
  assert.deepEqual(config.ownerControls, { gui: true, screen: false });
  assert.equal(mode(paths.config), 0o600);
  for (const name of fs.readdirSync(paths.appDirectory))
    assert.equal(read(path.join(paths.appDirectory, name)).includes(code.slice(13)), false, name);

  // Paired again with the same account, the Mac offers its Computer back; another account
  // starts afresh.
  assert.equal((await tool(t, paths, ["pair", "--origin", "https://vesprin.example"], { input: code, account })).status, 0);
  assert.deepEqual(account.calls[1][3].previous, { computerId: "computer-1", token: "token-1" });
  assert.equal((await tool(t, paths, ["pair", "--origin", "https://other.example"], { input: code, account })).status, 0);
  assert.equal(account.calls[2][3].previous, undefined);

  const cases = [
    [["pair", "--origin", "http://vesprin.example"], `${code}\n`, "vesprin-server: not a web origin: http://vesprin.example\n"],
    [["pair", "--origin", "https://vesprin.example"], "", "vesprin-server: the pairing code on standard input is not valid\n"],
    [["pair", "--origin", "https://vesprin.example"], "vsp_mac_pair_short\n", "vesprin-server: the pairing code on standard input is not valid\n"],
  ];
  for (const [args, input, stderr] of cases) assert.deepEqual(await tool(t, paths, args, { input, account }), { status: 1, stderr }, input);
  assert.equal(account.calls.length, 3);

  // The account's refusal and an origin that does not answer are the tool's error line.
  for (const failure of [new AccountError("refused", "This pairing code has expired.", 403),
    new AccountError("unreachable", "could not reach Vesprin at https://vesprin.example: nothing answers there")]) {
    account.pairFailure = failure;
    assert.deepEqual(await tool(t, paths, ["pair", "--origin", "https://vesprin.example"], { input: code, account }),
      { status: 1, stderr: `vesprin-server: ${failure.message}\n` });
  }
  assert.equal(JSON.parse(read(paths.config)).origin, "https://other.example");

  account.pairFailure = null;
  fs.writeFileSync(paths.pairFailure, "The account refuses new Macs.\n");
  assert.deepEqual(await tool(t, paths, ["pair", "--origin", "https://vesprin.example"], { input: code, account }),
    { status: 1, stderr: "vesprin-server: The account refuses new Macs.\n" });
  assert.equal(account.calls.length, 5);
});

test("pause and resume", { skip: rootOnly }, async (t) => {
  const paths = temporaryTree(t);
  assert.equal((await tool(t, paths, ["pause"])).status, 0);
  assert.equal(fs.existsSync(paths.paused), true);
  assert.equal((await tool(t, paths, ["pause"])).status, 0);
  assert.equal((await tool(t, paths, ["resume"])).status, 0);
  assert.equal(fs.existsSync(paths.paused), false);
  assert.equal((await tool(t, paths, ["resume"])).status, 0);
});

test("qualify exits 0 only when the checks pass", { skip: rootOnly }, async (t) => {
  const paths = temporaryTree(t);
  const probe = async () => ({ status: 1, output: "", error: "Permission denied" });
  const failed = await tool(t, paths, ["qualify"], { run: probe });
  assert.deepEqual(failed, { status: 1, stderr: "vesprin-server: Vesprin Server Helper has not reported yet.\n" });
  assert.equal(JSON.parse(read(paths.autoQualify)).reason, "helper_not_ready");
  fs.writeFileSync(paths.helperStatus, '{"checkedAt":"x","fullDiskAccess":true}\n');
  fs.writeFileSync(paths.config, "{}\n", { mode: 0o600 });
  assert.equal((await tool(t, paths, ["qualify"], { run: probe })).status, 0);
  const result = JSON.parse(read(paths.autoQualify));
  assert.equal(result.ok, true);
  assert.equal(fs.existsSync(paths.checking), false);
  // A session user that can read the config fails the check.
  const readable = async () => ({ status: 0, output: "{}", error: "" });
  assert.equal((await tool(t, paths, ["qualify"], { run: readable })).stderr,
    "vesprin-server: A session user could read the service configuration.\n");
});

function installed(paths, pairing = { origin: "https://a.example", computerId: "c" }) {
  fs.writeFileSync(paths.config, JSON.stringify(pairing), { mode: 0o600 });
  for (const dir of ["runtime", "cloudRunner", "spheres", "helperBundle"]) fs.mkdirSync(paths[dir]);
  fs.writeFileSync(path.join(paths.spheres, "checkout"), "keep");
  for (const file of ["status", "release", "installed", "paused", "helperStatus", "helperPlist", "tool"]) fs.writeFileSync(paths[file], "{}");
  fs.writeFileSync(paths.sessionState, JSON.stringify({ nextNumber: 5002, active: [{ number: 5001, pid: 0 }], pending: ["/Users/_vesprin_s5000"] }));
}

const quick = async () => ({ status: 0, output: "", error: "" });

test("uninstall stops when leaving the account fails, unless forced", { skip: rootOnly }, async (t) => {
  const paths = temporaryTree(t);
  installed(paths);
  fs.writeFileSync(paths.leaveFailure, "");
  assert.deepEqual(await tool(t, paths, ["uninstall", "--keep-app"], { run: quick }), {
    status: 1, stderr: "vesprin-server: could not remove this Mac from the account: Vesprin could not be reached.\n",
  });
  assert.equal(JSON.parse(read(paths.config)).origin, "https://a.example");
  assert.equal(fs.existsSync(paths.uninstalling), false);

  const helper = setInterval(() => answerRequests(paths.queueDirectory, {}), 50);
  t.after(() => clearInterval(helper));
  assert.deepEqual(await tool(t, paths, ["uninstall", "--force", "--keep-app"], { run: quick }), { status: 0, stderr: "" });
  assert.deepEqual(fs.readdirSync(paths.appDirectory), ["spheres"]);
  assert.equal(read(path.join(paths.spheres, "checkout")), "keep");
  for (const file of ["helperPlist", "tool", "queueDirectory"]) assert.equal(fs.existsSync(paths[file]), false, file);
  assert.equal(fs.existsSync(path.dirname(paths.queueDirectory)), false);
});

test("uninstall removes the Computer from the account; an account it cannot reach stops it", { skip: rootOnly }, async (t) => {
  const unreachable = new AccountError("unreachable", "could not reach Vesprin at https://a.example: nothing answers there");
  const cases = [
    { failure: null, stderr: "" },
    { failure: new AccountError("refused", "This Mac is not paired with this account.", 401), stderr: "" },
    { failure: unreachable, stderr: `vesprin-server: could not remove this Mac from the account: ${unreachable.message}\n` },
    { failure: new AccountError("answer", "Vesprin at https://a.example answered with an error (500)", 500),
      stderr: "vesprin-server: could not remove this Mac from the account: Vesprin at https://a.example answered with an error (500)\n" },
    { failure: unreachable, force: true, stderr: "" },
  ];
  for (const { failure, force, stderr } of cases) {
    const paths = temporaryTree(t);
    installed(paths, { origin: "https://a.example", computerId: "c", token: "token-c" });
    const helper = setInterval(() => answerRequests(paths.queueDirectory, {}), 50);
    const account = fakeAccount();
    account.leaveFailure = failure;
    const args = force ? ["uninstall", "--force", "--keep-app"] : ["uninstall", "--keep-app"];
    const result = await tool(t, paths, args, { run: quick, account });
    clearInterval(helper);
    assert.deepEqual(result, { status: stderr === "" ? 0 : 1, stderr }, failure?.message);
    assert.deepEqual(account.calls, [["leave", "https://a.example", "token-c"]]);
    assert.equal(fs.existsSync(paths.runtime), stderr !== "", "the service stays exactly when leaving failed");
  }
});

test("uninstall takes the helper's job down with /bin/launchctl and stops when it cannot", { skip: rootOnly }, async (t) => {
  const cases = [
    { answer: { status: 0, output: "", error: "" }, stderr: "" },
    { answer: { status: 3, output: "", error: "Boot-out failed: 3: No such process\n" }, stderr: "" },
    { answer: { status: 5, output: "", error: "Boot-out failed: 5: Input/output error\n" },
      stderr: "vesprin-server: could not stop the helper job: Boot-out failed: 5: Input/output error\n" },
  ];
  for (const { answer, stderr } of cases) {
    const paths = temporaryTree(t);
    installed(paths);
    const helper = setInterval(() => answerRequests(paths.queueDirectory, {}), 50);
    const calls = [];
    const run = async (program, args) => {
      calls.push([program, ...args].join(" "));
      return program === "/bin/launchctl" ? answer : { status: 0, output: "", error: "" };
    };
    const result = await tool(t, paths, ["uninstall", "--keep-app"], { run });
    clearInterval(helper);
    assert.deepEqual(result, { status: stderr === "" ? 0 : 1, stderr });
    assert.ok(calls.includes("/bin/launchctl bootout system/com.vesprin.server.helper"), calls.join("\n"));
    assert.equal(fs.existsSync(paths.helperPlist), stderr !== "", "the helper stays defined exactly when its job stays");
    assert.equal(fs.existsSync(paths.uninstalling), false);
  }
});

test("uninstall removes the session accounts through the helper, and fails when it cannot", { skip: rootOnly }, async (t) => {
  const paths = temporaryTree(t);
  installed(paths);
  const seen = [];
  const answers = { "/Users/_vesprin_s5001": "full_disk_access_required" };
  const helper = setInterval(() => seen.push(...answerRequests(paths.queueDirectory, answers)), 50);
  t.after(() => clearInterval(helper));
  assert.deepEqual(await tool(t, paths, ["uninstall", "--keep-app"], { run: quick }), {
    status: 1,
    stderr: "vesprin-server: could not remove session user /Users/_vesprin_s5001: Vesprin Server Helper needs Full Disk Access.\n",
  });
  assert.deepEqual(seen.sort(), ["/Groups/_vesprin_s5001", "/Users/_vesprin_s5000", "/Users/_vesprin_s5001"]);
  assert.equal(fs.existsSync(paths.runtime), true);
  assert.equal(fs.existsSync(paths.uninstalling), false);
  delete answers["/Users/_vesprin_s5001"];
  assert.equal((await tool(t, paths, ["uninstall", "--keep-app"], { run: quick })).status, 0);
  assert.deepEqual(fs.readdirSync(paths.appDirectory), ["spheres"]);
});
