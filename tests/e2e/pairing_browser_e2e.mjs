// The pairing page in a real browser: headless Chromium, driven over the DevTools protocol,
// goes to the simulated Mac's pairing page, is sent to the sign-in page, signs in with the
// account owner's password as a person types it, reads the code, copies it with the page's
// button and clicks the pairing link. Headless Chromium hands no external protocol to the system, so the
// test catches the link's navigation and does what the person's browser would: it gives the
// URL to /usr/bin/open as alex inside the Mac, where a running receiver (a small bundle in
// ~/Applications declaring the scheme) records what arrives. The code that arrived then pairs.
//
//   node pairing_browser_e2e.mjs BUILD_DIR
//
// Screenshots of the sign-in and pairing pages go to BUILD_DIR/e2e-screenshots/pairing-browser.
// Exit 0 passed, 1 failed, 77 skipped (with the reason on standard output).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import crypto from "node:crypto";
import readline from "node:readline";
import { spawn, spawnSync } from "node:child_process";

import { Browser, chromium, newProfile } from "./browser.mjs";

const build = process.argv[2];
const macsim = path.join(build ?? "", "macsim/macsim");
const image = path.join(build ?? "", "macsim/root");
const receiverProgram = path.join(build ?? "", "macsim/workspace/tests/macsim_url_receiver");
const receiverId = "com.vesprin.tests.pairing-receiver";
const receiverApp = "/Users/alex/Applications/Pairing Receiver.app";
const receiverLog = "/Users/alex/pairing-receiver.log";

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
}

if (build === undefined) {
  console.log("usage: pairing_browser_e2e.mjs BUILD_DIR");
  process.exit(2);
}
if (process.getuid() !== 0) skip("needs root: the simulated Mac mounts file systems and changes root");
if (!fs.existsSync(macsim)) skip(`${macsim} is not built`);
if (!fs.existsSync(chromium)) skip(`${chromium} is not installed (Debian package chromium, see scripts/setup)`);
for (const file of ["usr/bin/open", "usr/libexec/macsim/hosted-service"])
  if (!fs.existsSync(path.join(image, file))) skip(`the simulated Mac lacks /${file}`);
if (!fs.existsSync(receiverProgram)) skip(`${receiverProgram} is not built`);

const cleanups = [];
let failed = false;

async function cleanUp() {
  for (const step of cleanups.reverse()) {
    try {
      await step();
    } catch (error) {
      console.log(`cleanup: ${error.message}`);
    }
  }
}

function fail(message) {
  throw new Error(message);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(what, seconds, condition) {
  for (const end = Date.now() + seconds * 1000; ; await sleep(100)) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) fail(`timed out after ${seconds}s waiting for ${what}`);
  }
}

function run(args, options = {}) {
  const result = spawnSync(macsim, args, { encoding: "utf8", ...options });
  if (result.status !== 0) fail(`macsim ${args.join(" ")}: status ${result.status}: ${result.stderr}`);
  return result.stdout;
}

// A process inside the Mac that keeps running; its standard output comes line by line.
function runInMac(dir, args) {
  const child = spawn(macsim, ["run", dir, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const stderr = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => lines.push(line));
  child.stderr.on("data", (d) => stderr.push(d));
  return { child, lines, stderr: () => Buffer.concat(stderr).toString() };
}

// The bundle that receives the link: it declares the scheme and runs the simulated Mac's test
// receiver, which listens on the bundle's Launch Services channel and logs every URL.
function installReceiver(root) {
  const contents = path.join(root, receiverApp, "Contents");
  fs.mkdirSync(path.join(contents, "MacOS"), { recursive: true });
  fs.writeFileSync(path.join(contents, "Info.plist"), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>${receiverId}</string>
  <key>CFBundleName</key><string>Pairing Receiver</string>
  <key>CFBundleExecutable</key><string>pairing-receiver</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleURLTypes</key>
  <array>
    <dict>
      <key>CFBundleURLName</key><string>Pairing link</string>
      <key>CFBundleURLSchemes</key><array><string>vesprin-server</string></array>
    </dict>
  </array>
</dict>
</plist>
`);
  fs.copyFileSync(receiverProgram, path.join(contents, "MacOS", "pairing-receiver"));
  fs.chmodSync(path.join(contents, "MacOS", "pairing-receiver"), 0o755);
  // Alex's, with the modes an installed application has whatever this process's umask.
  for (const p of [path.join(root, "Users/alex/Applications"), ...walk(path.join(root, receiverApp))]) {
    fs.lchownSync(p, 501, 20);
    fs.chmodSync(p, fs.statSync(p).isDirectory() || p.endsWith("pairing-receiver") ? 0o755 : 0o644);
  }
}

function walk(dir) {
  return [dir, ...fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)])];
}

function post(url, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request(url, { method: "POST", headers: { "Content-Type": "application/json", "Content-Length": data.length } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on("error", reject);
    req.end(data);
  });
}

async function scenario() {
  // Named as the shell library names sandboxes (macsim/shell/macsim.sh), for the e2e cleanup.
  const tag = crypto.createHash("sha1").update(path.dirname(macsim)).digest("hex").slice(0, 8);
  const dir = fs.mkdtempSync(`/tmp/macsim-${tag}-browser.`);
  cleanups.push(() => run(["destroy", dir]));
  const root = path.join(dir, "root");
  // The account owner's password, in a file of the person's own, as for alex's.
  const work = fs.mkdtempSync(`/tmp/macsim-${tag}-browser-work.`);
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const password = `${crypto.randomBytes(6).toString("hex")} ✓ owner`;
  fs.writeFileSync(path.join(work, "owner-password"), `${password}\n`, { mode: 0o600 });
  run(["create", dir, "--owner-password-file", path.join(work, "owner-password")]);
  run(["start", dir]);
  const shots = path.join(build, "e2e-screenshots", "pairing-browser");
  fs.rmSync(shots, { recursive: true, force: true });
  fs.mkdirSync(shots, { recursive: true });

  installReceiver(root);
  const receiver = runInMac(dir, ["--user", "alex", "--env", `MACSIM_RECEIVER_LOG=${receiverLog}`, "--", `${receiverApp}/Contents/MacOS/pairing-receiver`]);
  cleanups.push(() => receiver.child.kill("SIGTERM"));
  const log = () => {
    try {
      return fs.readFileSync(path.join(root, receiverLog), "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };
  const socket = path.join(root, "private/var/run/user/501/macsim-launchservices", `${receiverId}.sock`);
  await waitFor("the receiver's channel", 20, () => fs.existsSync(socket) || (receiver.child.exitCode !== null && fail(`the receiver ended: ${receiver.stderr()}`)));

  // The Mac's hosted service, which `macsim start` runs: its origin as it names itself, and
  // the sandbox's address where the host reaches it.
  const serviceLog = path.join(root, "private/var/log/macsim-hosted-service.log");
  const publicOrigin = await waitFor("the hosted service's origin", 30, () => fs.existsSync(serviceLog) && fs.readFileSync(serviceLog, "utf8").split("\n")[0]);
  const pageOrigin = `http://${run(["address", dir]).trim()}:47080`;

  const userDataDir = newProfile();
  cleanups.push(() => fs.rmSync(userDataDir, { recursive: true, force: true, maxRetries: 5 }));
  const browser = new Browser(userDataDir);
  cleanups.push(() => browser.close());
  browser.process.on("exit", (status) => { if (!failed && status !== null && status !== 0) console.log(`chromium ended with ${status}`); });
  cleanups.push(() => { if (failed) console.log(`--- chromium\n${Buffer.concat(browser.stderr).toString().split("\n").slice(-20).join("\n")}`); });

  await browser.send("Browser.grantPermissions", { origin: pageOrigin, permissions: ["clipboardReadWrite", "clipboardSanitizedWrite"] }, undefined);
  // The pairing page sends a person who has not signed in to the sign-in page.
  await browser.open(`${pageOrigin}/app?settings=vesprin-server`);
  const expectedSignIn = { path: "/app/sign-in?next=%2Fapp%3Fsettings%3Dvesprin-server", title: "Sign in · Vesprin", focused: "password", code: false };
  const signInPage = await browser.evaluateUntil(`({
    path: location.pathname + location.search,
    title: document.title,
    focused: document.activeElement?.id ?? "",
    code: document.getElementById("pairing-code") !== null,
  })`, (page) => JSON.stringify(page) === JSON.stringify(expectedSignIn));
  if (JSON.stringify(signInPage) !== JSON.stringify(expectedSignIn)) fail(`not the sign-in page: ${JSON.stringify(signInPage)}`);
  await browser.screenshot(path.join(shots, "sign-in.png"));
  // The password typed into its field, then the button.
  await browser.click("#password");
  await browser.send("Input.insertText", { text: password });
  await browser.loadAfter(() => browser.click("#sign-in"));
  const landed = await browser.evaluate("location.pathname + location.search");
  if (landed !== "/app?settings=vesprin-server")
    fail(`signed in, the browser is at ${landed}: ${await browser.evaluate(`document.querySelector("[role=alert]")?.textContent ?? document.title`)}`);
  // The session: a cookie the page's scripts cannot read, sent to this site's pages only.
  const { cookies } = await browser.send("Network.getCookies", { urls: [pageOrigin] });
  const session = cookies.map(({ name, httpOnly, sameSite, session: ends }) => ({ name, httpOnly, sameSite, ends }));
  if (JSON.stringify(session) !== JSON.stringify([{ name: "vesprin_session", httpOnly: true, sameSite: "Strict", ends: false }]))
    fail(`the session's cookie: ${JSON.stringify(cookies)}`);
  if (await browser.evaluate("document.cookie") !== "") fail("the page's scripts can read the session");
  const page = await browser.evaluate(`({
    title: document.title,
    code: document.getElementById("pairing-code").textContent,
    link: document.getElementById("pairing-link").href,
    button: document.getElementById("copy-code").textContent,
    styled: getComputedStyle(document.querySelector(".card")).borderRadius,
  })`);
  if (!/^vsp_mac_pair_[A-Za-z0-9_-]{43}$/.test(page.code)) fail(`the page shows no pairing code: ${page.code}`);
  const expected = `vesprin-server://pair?origin=${encodeURIComponent(publicOrigin)}&code=${encodeURIComponent(page.code)}`;
  if (page.link !== expected) fail(`the pairing link is ${page.link}, not ${expected}`);
  if (page.styled !== "10px") fail("the page's style sheet did not load under its security policy");
  const refused = browser.events.filter((e) => e.method === "Log.entryAdded" && e.params.entry.level === "error");
  if (refused.length > 0) fail(`the page logged errors: ${refused.map((e) => `${e.params.entry.text} ${e.params.entry.url ?? ""}`).join("; ")}`);
  await browser.screenshot(path.join(shots, "pairing-page.png"));

  // The copy button puts the code on the clipboard and says so.
  if (page.button !== "Copy") fail(`the copy button reads ${page.button}`);
  await browser.click("#copy-code");
  await waitFor("the copy button's feedback", 10, () => browser.evaluate(`document.getElementById("copy-code").textContent === "Copied"`));
  const clipboard = await browser.evaluate("navigator.clipboard.readText()");
  if (clipboard !== page.code) fail(`the clipboard holds ${clipboard}`);

  // The link: the browser's navigation to it is what it would hand to the system.
  const navigation = browser.event("Page.frameRequestedNavigation", (p) => p.url.startsWith("vesprin-server:"));
  await browser.click("#pairing-link");
  const { url } = await navigation;
  if (url !== expected) fail(`the browser went to ${url}`);
  const opened = spawnSync(macsim, ["run", dir, "--user", "alex", "--", "/usr/bin/open", url], { encoding: "utf8" });
  if (opened.status !== 0) fail(`open ${url}: status ${opened.status}: ${opened.stderr}`);
  await waitFor("the link at the receiver", 20, () => log().includes(`url ${url}`));
  const started = log().filter((line) => line.startsWith("started "));
  if (started.length !== 1) fail(`the receiver started ${started.length} times: ${log().join(" | ")}`);

  // What arrived pairs: the link's code is the page's, fresh and valid for the Mac's account.
  const received = new URL(url);
  if (received.searchParams.get("origin") !== publicOrigin || received.searchParams.get("code") !== page.code)
    fail(`the received link carries ${received.search}`);
  const paired = await post(`${pageOrigin}/api/mac/pair`, { code: received.searchParams.get("code") });
  if (paired.status !== 200) fail(`pairing with the received code: ${paired.status} ${paired.body}`);

  // The Mac shows on the owner's list, where its owner controls are switched and saved;
  // signing out ends the session.
  await browser.open(`${pageOrigin}/app?settings=computers`);
  const listed = await browser.evaluate(`document.querySelectorAll("li.computer").length`);
  if (listed !== 1) fail(`the owner's list shows ${listed} Macs`);
  await browser.click('li.computer input[name="screen"]');
  await browser.loadAfter(() => browser.click('li.computer button[type="submit"]'));
  const saved = await browser.evaluate(`({ notice: document.querySelector(".notice")?.textContent,
    screen: document.querySelector('li.computer input[name="screen"]').checked })`);
  if (saved.notice !== "Owner controls saved." || saved.screen !== true) fail(`saving the owner controls: ${JSON.stringify(saved)}`);
  await browser.screenshot(path.join(shots, "your-macs.png"));
  // Removed after a question, the Mac leaves the list.
  await browser.loadAfter(() => browser.click('li.computer a[href*="remove="]'));
  await browser.screenshot(path.join(shots, "remove-mac.png"));
  await browser.loadAfter(() => browser.click("#remove-computer"));
  const after = await browser.evaluate(`({ notice: document.querySelector(".notice")?.textContent, macs: document.querySelectorAll("li.computer").length })`);
  if (after.notice !== "The Mac was removed from this account." || after.macs !== 0) fail(`removing the Mac: ${JSON.stringify(after)}`);
  await browser.loadAfter(() => browser.click("#sign-out"));
  const out = await browser.evaluate("location.pathname");
  if (out !== "/app/sign-in") fail(`signed out, the browser is at ${out}`);
  if ((await browser.send("Network.getCookies", { urls: [pageOrigin] })).cookies.length !== 0) fail("the session's cookie stayed");
  const serviceText = fs.readFileSync(serviceLog, "utf8");
  if (serviceText.includes(password) || serviceText.includes(page.code.slice(13))) fail("the hosted service logged a secret");
}

try {
  await scenario();
  console.log("PASS (pairing page in a browser)");
} catch (error) {
  failed = true;
  console.log(`FAIL (pairing page in a browser): ${error.message}`);
} finally {
  await cleanUp();
}
process.exit(failed ? 1 : 0);
