// Headless Chromium driven over the DevTools protocol, for the e2e tests that use the hosted
// service's pages as a person's browser would.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";

export const chromium = "/usr/bin/chromium";

function fail(message) {
  throw new Error(message);
}

// A new profile directory for a Browser, its user's (nobody's when the test runs as root); the
// caller removes it.
export function newProfile() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vesprin-chromium-"));
  // No offer to save the password just typed: its bubble would lie over the page it signed in to.
  const defaults = path.join(userDataDir, "Default");
  fs.mkdirSync(defaults);
  fs.writeFileSync(path.join(defaults, "Preferences"),
    JSON.stringify({ credentials_enable_service: false, profile: { password_manager_enabled: false } }));
  if (process.getuid() === 0) {
    const { uid, gid } = nobodyIds();
    for (const file of [userDataDir, defaults, path.join(defaults, "Preferences")]) fs.chownSync(file, uid, gid);
  }
  return userDataDir;
}

function nobodyIds() {
  const id = (option) => Number(spawnSync("/usr/bin/id", [option, "nobody"], { encoding: "utf8" }).stdout.trim());
  return { uid: id("-u"), gid: Number(spawnSync("/usr/bin/getent", ["group", "nogroup"], { encoding: "utf8" }).stdout.split(":")[2]) };
}

// Chromium over --remote-debugging-pipe: commands on its fd 3, answers and events on fd 4,
// each message JSON ended by a NUL byte. Headless, or with `display` a window on that X display
// (at `position`, of `size`), reached with the cookie in XAUTHORITY when that is set.
export class Browser {
  constructor(userDataDir, { display = null, position = [0, 0], size = [960, 640] } = {}) {
    this.headless = display === null;
    const flags = ["--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", `--user-data-dir=${userDataDir}`, "--remote-debugging-pipe"];
    const env = { ...process.env };
    if (this.headless) {
      flags.unshift("--headless");
    } else {
      flags.push(`--window-position=${position.join(",")}`, `--window-size=${size.join(",")}`);
      env.DISPLAY = display;
    }
    const root = process.getuid() === 0;
    // The cookie for the display, as the browser's user's own file in its profile.
    if (!this.headless && env.XAUTHORITY && root) {
      const cookie = path.join(userDataDir, "Xauthority");
      fs.copyFileSync(env.XAUTHORITY, cookie);
      fs.chownSync(cookie, nobodyIds().uid, nobodyIds().gid);
      env.XAUTHORITY = cookie;
    }
    // Never as root: root's Chromium writes into its own installation (/usr/lib/chromium/extensions),
    // and a browser has no business with root's rights. Run as root, the test runs it as nobody.
    const asNobody = root
      ? ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/usr/bin/env", `HOME=${userDataDir}`]
      : [];
    const command = [...asNobody, chromium, ...flags, "about:blank"];
    this.process = spawn(command[0], command.slice(1), { env, stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    this.stderr = [];
    this.process.stderr.on("data", (d) => this.stderr.push(d));
    this.nextId = 0;
    this.pending = new Map();
    this.listeners = [];
    this.events = [];
    let buffer = Buffer.alloc(0);
    this.process.stdio[4].on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end; (end = buffer.indexOf(0)) >= 0; buffer = buffer.subarray(end + 1)) this.receive(JSON.parse(buffer.subarray(0, end).toString()));
    });
  }

  receive(message) {
    if (message.id !== undefined && this.pending.has(message.id)) {
      const { resolve, reject, method } = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (message.error) reject(new Error(`${method}: ${message.error.message}`));
      else resolve(message.result);
      return;
    }
    this.events.push(message);
    for (const listener of this.listeners) listener(message);
  }

  send(method, params = {}, sessionId = this.session) {
    const id = ++this.nextId;
    this.process.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      setTimeout(() => reject(new Error(`${method}: no answer from the browser`)), 15000).unref();
    });
  }

  // Resolves with the first event (of the page's session) that matches.
  event(method, predicate = () => true, seconds = 15) {
    const found = this.events.find((e) => e.method === method && predicate(e.params));
    if (found) return Promise.resolve(found.params);
    return new Promise((resolve, reject) => {
      const listener = (e) => {
        if (e.method !== method || !predicate(e.params)) return;
        this.listeners = this.listeners.filter((l) => l !== listener);
        resolve(e.params);
      };
      this.listeners.push(listener);
      setTimeout(() => reject(new Error(`no ${method} event within ${seconds}s`)), seconds * 1000).unref();
    });
  }

  async open(url) {
    // A window shows its first tab; headless, a page of the size the screenshots have.
    let targetId;
    if (!this.headless) {
      const { targetInfos } = await this.send("Target.getTargets", {}, undefined);
      targetId = targetInfos.find((t) => t.type === "page")?.targetId;
    }
    if (targetId === undefined) ({ targetId } = await this.send("Target.createTarget", { url: "about:blank" }, undefined));
    this.session = (await this.send("Target.attachToTarget", { targetId, flatten: true }, undefined)).sessionId;
    for (const domain of ["Page", "Runtime", "Log", "Network"]) await this.send(`${domain}.enable`);
    if (this.headless)
      await this.send("Emulation.setDeviceMetricsOverride", { width: 960, height: 640, deviceScaleFactor: 1, mobile: false });
    this.events = [];
    await this.send("Page.navigate", { url });
    await this.event("Page.loadEventFired");
  }

  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true, userGesture: true });
    if (exceptionDetails) fail(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }

  // `expression`'s value once `done(value)` holds, asked again every 50 ms for up to `seconds`
  // (what a page does after its load event, such as an autofocus, lands later on a busy
  // machine); the last value when it never does.
  async evaluateUntil(expression, done, seconds = 10) {
    const end = Date.now() + seconds * 1000;
    let value = await this.evaluate(expression);
    while (!done(value) && Date.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      value = await this.evaluate(expression);
    }
    return value;
  }

  // Resolves once the page has loaded again after `action` (a click that submits, say).
  async loadAfter(action) {
    this.events = this.events.filter((e) => e.method !== "Page.loadEventFired");
    const loaded = this.event("Page.loadEventFired");
    await action();
    await loaded;
  }

  async screenshot(file) {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(file, Buffer.from(data, "base64"));
  }

  // A real click in the middle of the element: pressed and released where it is drawn.
  async click(selector) {
    const box = await this.evaluate(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    for (const type of ["mousePressed", "mouseReleased"])
      await this.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
  }

  // Closes the browser and waits for it to end, so nothing writes to its profile any more.
  async close() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    const ended = new Promise((resolve) => this.process.once("exit", resolve));
    this.send("Browser.close", {}, undefined).catch(() => {});
    const timer = setTimeout(() => this.process.kill("SIGKILL"), 5000);
    await ended;
    clearTimeout(timer);
  }
}
