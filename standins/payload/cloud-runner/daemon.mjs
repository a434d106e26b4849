// The service daemon: keeps status.json, runs simulated sessions (each as its own hidden
// account, under the hold file), and has their accounts removed through the helper.
//
// Sessions are started by trigger files in the root-only spool directory under the
// application directory (the account's work arrives there in this stand-in):
//   session-<name>.json  {"seconds": N}     a session of N seconds (1 to 3600, default 2)
//   remove-<name>.json   {"record": PATH}   asks the helper to remove any record
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import {
  alive, ensureRootDirectory, exists, log, readJSON, readTrusted, parseObject, rootOnlyDirectory,
  systemPath, writeAtomically, writeJSONAtomically,
} from "./common.mjs";
import { buildStatus, currentInputs, isPaired, readConfig, readHelperStatus, removeFile, writeStatus } from "./status.mjs";
import {
  anyRequestWaiting, collectResult, queueRequest, removalRequest, removeStrayResults, requestPending,
  retryable, statusProbeRequest,
} from "./queue.mjs";
import {
  createAccount, firstSessionNumber, followingNumber, liveSessions, readSessionState, recordExists, runTool,
  sessionName, sessionRecords, writeSessionState,
} from "./sessions.mjs";
import { runIsolationCheck } from "./qualify.mjs";
import { accountService } from "./account.mjs";

export const timing = {
  tick: 1000,
  statusRefresh: 5000,
  retry: 10000,
  probeWithoutAccess: 10000,
  probeWithAccess: 60000,
  resultTimeout: 30000,
  ownerControls: 5000,
};

const triggerPattern = /^(session|remove)-[A-Za-z0-9_.-]{1,64}\.json$/;

// What a spool file asks for, or null when it is malformed.
export function decodeTrigger(kind, object) {
  if (object === null) return null;
  if (kind === "session") {
    const seconds = object.seconds === undefined ? 2 : object.seconds;
    if (!Number.isInteger(seconds) || seconds < 1 || seconds > 3600) return null;
    return { kind, seconds };
  }
  if (typeof object.record !== "string" || object.record.length === 0 || object.record.length > 1024) return null;
  return { kind, record: object.record };
}

const holderScript = fileURLToPath(new URL("./session-holder.mjs", import.meta.url));

// The process the hold file names while sessions run (session-holder.mjs), started detached
// so that it outlives this daemon.
export const sessionHolder = {
  // Starts a holder watching the sessions file; returns its pid, or null when it cannot start.
  start(paths) {
    try {
      // The payload's own runtime by the path it was run by: process.execPath is where the
      // runtime's link leads, a program the system may not have.
      const child = spawn(path.join(paths.runtime, "node"), [holderScript, paths.sessionState, paths.hold], {
        cwd: "/", detached: true, stdio: "ignore", env: { PATH: systemPath },
      });
      child.on("error", () => {});
      child.unref();
      return child.pid ?? null;
    } catch {
      return null;
    }
  },
  // The pid is a running holder (one started by an earlier daemon counts).
  isHolder(pid) {
    if (!alive(pid)) return false;
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes(holderScript);
    } catch {
      return false;
    }
  },
};

function createExclusively(file, text, mode) {
  const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
  try {
    const fd = fs.openSync(file, flags, mode);
    try {
      fs.fchmodSync(fd, mode);
      fs.writeSync(fd, text);
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    // it exists already (or cannot be made; readers then see no pairing)
  }
}

export class ServiceDaemon {
  constructor(paths, {
    run = runTool, clock = () => Date.now(), bundle = "", logger = log, holder = sessionHolder, account = accountService,
  } = {}) {
    this.paths = paths;
    this.account = account;
    this.holder = holder;
    this.log = logger;
    this.run = run;
    this.clock = clock;
    this.bundle = bundle;
    this.state = readSessionState(paths);
    this.inflight = new Map();     // request id -> {record, sentAt}
    this.children = new Map();     // session number -> child process of this run
    this.lastErrors = new Map();   // record -> last error logged
    this.lastStatus = null;
    this.lastStatusAt = 0;
    this.retryAt = 0;
    this.probeAt = 0;
    this.sawAccess = null;
    this.qualifying = false;
    this.dormant = false;
    this.busy = false;
    this.queueComplaint = false;
    this.starting = Promise.resolve();  // session starts, one after another
    this.controls = { at: 0, computer: null, asking: false, problem: null };
  }

  // Prepares the files the daemon owns and takes over what an earlier run left.
  start() {
    const p = this.paths;
    createExclusively(p.config, "{}\n", 0o600);  // never over a pairing the tool just wrote
    writeAtomically(p.daemonPid, `${process.pid}\n`, 0o644);
    ensureRootDirectory(p.spool, 0o700);
    ensureRootDirectory(p.spheres, 0o755);
    if (!exists(path.dirname(p.queueDirectory))) ensureRootDirectory(path.dirname(p.queueDirectory), 0o755);
    ensureRootDirectory(p.queueDirectory, 0o700);
    removeFile(p.serviceStopped);
    // Sessions of an earlier run that have ended leave accounts to remove; live ones are
    // watched until they end.
    const still = [];
    for (const session of this.state.active) {
      if (session.pid > 0 && alive(session.pid)) still.push(session);
      else this.state.pending.push(...sessionRecords(session.number));
    }
    this.state.active = still;
    this.state.pending = [...new Set(this.state.pending)];
    writeSessionState(p, this.state);
    removeStrayResults(p.queueDirectory, new Set());
  }

  async tick() {
    if (this.busy) return;
    if (this.dormant) {
      // An uninstall that stopped half-way takes its marker back: the service carries on.
      // After a finished one the config is gone and the daemon stays quiet until it is stopped.
      if (exists(this.paths.uninstalling) || !exists(this.paths.config)) return;
      this.dormant = false;
      removeFile(this.paths.serviceStopped);
      this.log("service_resumed", {});
    }
    this.busy = true;
    try {
      if (exists(this.paths.uninstalling)) {
        this.stopForUninstall();
        return;
      }
      this.readSpool();
      this.watchAdoptedSessions();
      this.collectResults();
      this.queuePending();
      this.probeHelper();
      this.watchAccess();
      this.askOwnerControls();
      this.updateHold();
      this.refreshStatus();
    } finally {
      this.busy = false;
    }
  }

  readSpool() {
    const spool = this.paths.spool;
    if (!rootOnlyDirectory(spool, { privateMode: true })) return;
    let names = [];
    try {
      names = fs.readdirSync(spool).sort();
    } catch {
      return;
    }
    for (const name of names) {
      const m = triggerPattern.exec(name);
      if (m === null) continue;
      const file = path.join(spool, name);
      const trigger = decodeTrigger(m[1], parseObject(readTrusted(file)));
      removeFile(file);
      if (trigger === null) {
        this.log("trigger_ignored", { name });
      } else if (trigger.kind === "remove") {
        this.addPending([trigger.record]);
      } else if (exists(this.paths.paused)) {
        this.log("session_refused", { reason: "paused" });
      } else {
        // One at a time: two starts at once would both pick the same free number.
        this.starting = this.starting.then(() => this.startSession(trigger.seconds))
          .catch((error) => this.log("session_failed", { reason: String(error?.message ?? error) }));
      }
    }
  }

  addPending(records) {
    this.state.pending = [...new Set([...this.state.pending, ...records])];
    writeSessionState(this.paths, this.state);
    this.retryAt = 0;
  }

  async allocateNumber() {
    const taken = new Set(this.state.active.map((s) => s.number));
    for (const record of this.state.pending) {
      const m = /_vesprin_s([0-9]+)$/.exec(record);
      if (m !== null) taken.add(Number(m[1]));
    }
    let number = this.state.nextNumber;
    for (let tries = 0; tries < 1000; tries++, number = followingNumber(number)) {
      if (taken.has(number)) continue;
      const [user, group] = sessionRecords(number);
      if (await recordExists(user, "UniqueID", this.run)) continue;
      if (await recordExists(group, "PrimaryGroupID", this.run)) continue;
      this.state.nextNumber = followingNumber(number);
      return number;
    }
    return null;
  }

  async startSession(seconds) {
    const number = await this.allocateNumber();
    if (number === null) {
      this.log("session_failed", { reason: "no_free_number" });
      return;
    }
    const user = sessionName(number);
    // Recorded before the account exists, so a crash in between still leads to its removal.
    this.state.active.push({ number, pid: 0 });
    writeSessionState(this.paths, this.state);
    const failure = await this.prepareAccount(number);
    if (failure !== null) {
      this.log("session_failed", { reason: failure, user });
      this.endSession(number);
      return;
    }
    let child;
    try {
      child = spawn("/bin/sleep", [String(seconds)], {
        uid: number, gid: number, cwd: "/", detached: true, stdio: "ignore", env: { PATH: systemPath },
      });
    } catch (error) {
      this.log("session_failed", { reason: String(error.code || error.message), user });
      this.endSession(number);
      return;
    }
    child.on("error", () => {});
    child.on("exit", () => this.endSession(number));
    if (child.pid === undefined) return;  // "exit" follows the spawn error
    this.children.set(number, child);
    const session = this.state.active.find((s) => s.number === number);
    if (session !== undefined) session.pid = child.pid;
    writeSessionState(this.paths, this.state);
    this.updateHold();
    this.log("session_started", { pid: String(child.pid), user });
  }

  // Creates the account and runs one command as it to see that it works.
  async prepareAccount(number) {
    const failure = await createAccount(number, this.run);
    if (failure !== null) return failure;
    const id = await this.run("/usr/bin/id", ["-u"], { uid: number, gid: number, cwd: "/" });
    if (id.status !== 0 || id.output.trim() !== String(number)) return "session_user_unusable";
    return null;
  }

  endSession(number) {
    if (this.dormant) return;
    this.children.delete(number);
    const before = this.state.active.length;
    this.state.active = this.state.active.filter((s) => s.number !== number);
    if (this.state.active.length === before) return;
    this.log("session_ended", { user: sessionName(number) });
    this.addPending(sessionRecords(number));
    this.updateHold();
  }

  // Sessions taken over from an earlier run are not our children: watch their pids.
  watchAdoptedSessions() {
    for (const session of [...this.state.active]) {
      if (session.pid > 0 && !this.children.has(session.number) && !alive(session.pid)) this.endSession(session.number);
    }
  }

  collectResults() {
    const now = this.clock();
    let changed = false;
    for (const [id, request] of [...this.inflight]) {
      const result = collectResult(this.paths.queueDirectory, id);
      if (result === null) {
        // A request the helper has taken but not answered is given up after a while.
        if (now - request.sentAt > timing.resultTimeout && !requestPending(this.paths.queueDirectory, id))
          this.inflight.delete(id);
        continue;
      }
      this.inflight.delete(id);
      const { record } = request;
      if (result.ok) {
        this.log("record_removed", { record });
      } else if (this.lastErrors.get(record) !== result.error) {
        this.log("removal_failed", { error: result.error, record });
      }
      if (result.ok || !retryable(result.error)) {
        this.lastErrors.delete(record);
        this.state.pending = this.state.pending.filter((r) => r !== record);
        changed = true;
      } else {
        this.lastErrors.set(record, result.error);
      }
    }
    if (changed) writeSessionState(this.paths, this.state);
  }

  queuePending() {
    const now = this.clock();
    if (now < this.retryAt) return;
    this.retryAt = now + timing.retry;
    const waiting = new Set([...this.inflight.values()].map((r) => r.record));
    for (const record of this.state.pending) {
      if (waiting.has(record)) continue;
      const request = removalRequest(record);
      if (!queueRequest(this.paths.queueDirectory, request)) {
        if (!this.queueComplaint) this.log("helper_queue_untrusted", { path: this.paths.queueDirectory });
        this.queueComplaint = true;
        return;
      }
      this.queueComplaint = false;
      this.inflight.set(request.id, { record, sentAt: now });
    }
  }

  // The helper rewrites its status file whenever it runs; a request it discards starts it.
  probeHelper() {
    const now = this.clock();
    if (now < this.probeAt) return;
    const access = readHelperStatus(this.paths)?.fullDiskAccess === true;
    this.probeAt = now + (access ? timing.probeWithAccess : timing.probeWithoutAccess);
    if (!anyRequestWaiting(this.paths.queueDirectory)) queueRequest(this.paths.queueDirectory, statusProbeRequest());
  }

  // Once the helper has Full Disk Access, a failed isolation check is run again by itself.
  watchAccess() {
    const access = readHelperStatus(this.paths)?.fullDiskAccess === true;
    const gained = access && this.sawAccess !== true;
    this.sawAccess = access;
    if (!gained || this.qualifying) return;
    if (readJSON(this.paths.autoQualify)?.ok === true) return;
    this.qualifying = true;
    runIsolationCheck(this.paths, this.run).then((outcome) => {
      this.qualifying = false;
      this.log("isolation_check", outcome.ok ? { ok: "true" } : { ok: "false", reason: outcome.reason });
      this.lastStatus = null;
    });
  }

  // The owner controls are switched in the account: ask the origin this Mac paired with every
  // few seconds (at once after a new pairing) and keep the answer for status.json.
  askOwnerControls() {
    const config = readConfig(this.paths);
    if (!isPaired(config) || typeof config.token !== "string") return;
    const now = this.clock();
    const asked = this.controls;
    if (asked.asking || (asked.computer === config.computerId && now < asked.at)) return;
    Object.assign(asked, { asking: true, at: now + timing.ownerControls, computer: config.computerId });
    this.account.computer(config.origin, config.token).then((answer) => {
      if (answer.computerId !== config.computerId) throw new Error("the account answered for another Computer");
      asked.problem = null;
      if (readConfig(this.paths)?.computerId !== config.computerId || this.dormant) return;  // paired anew, or uninstalling
      const record = { computerId: answer.computerId, ownerControls: answer.ownerControls };
      if (JSON.stringify(readJSON(this.paths.ownerControls)) === JSON.stringify(record)) return;
      if (writeJSONAtomically(this.paths.ownerControls, record, 0o600)) {
        this.log("owner_controls", { gui: String(record.ownerControls.gui), screen: String(record.ownerControls.screen) });
        this.lastStatus = null;
        this.refreshStatus();
      }
    }).catch((error) => {
      const reason = String(error?.message ?? error);
      if (asked.problem !== reason) this.log("owner_controls_unavailable", { reason });
      asked.problem = reason;
    }).finally(() => {
      asked.asking = false;
    });
  }

  // While sessions run, the hold names a holder process that lives until the last of them
  // ends, so an update waits for all of them even if this daemon is stopped first. A session
  // process itself will not do: the newest may end before an older one.
  updateHold() {
    if (this.dormant) return;
    if (liveSessions(this.state).length === 0) {
      removeFile(this.paths.hold);  // the holder sees no session and ends by itself
      return;
    }
    const named = readTrusted(this.paths.hold, { requireRoot: false, maxSize: 64 })?.trim();
    if (named !== undefined && /^[0-9]{1,10}$/.test(named) && this.holder.isHolder(Number(named))) return;
    const pid = this.holder.start(this.paths);
    if (pid !== null && writeAtomically(this.paths.hold, `${pid}\n`, 0o644)) return;
    if (pid !== null) try { process.kill(pid, "SIGTERM"); } catch {}
    // Without a holder the newest session stands in until the next tick tries again: a hold
    // that may end early beats none.
    const live = liveSessions(this.state);
    writeAtomically(this.paths.hold, `${live[live.length - 1].pid}\n`, 0o644);
  }

  refreshStatus() {
    const inputs = currentInputs(this.paths, new Date(this.clock()));
    if (this.qualifying) inputs.checking = true;
    const status = buildStatus(inputs);
    const { updatedAt, ...content } = status;
    const text = JSON.stringify(content);
    const now = this.clock();
    if (text === this.lastStatus && now - this.lastStatusAt < timing.statusRefresh) return;
    if (writeStatus(this.paths, status)) {
      this.lastStatus = text;
      this.lastStatusAt = now;
    }
  }

  // The tool is uninstalling: stop sessions, hand their accounts to it and go quiet.
  stopForUninstall() {
    for (const session of this.state.active) {
      if (session.pid > 0 && alive(session.pid)) {
        try { process.kill(-session.pid, "SIGTERM"); } catch { try { process.kill(session.pid, "SIGTERM"); } catch {} }
      }
      this.state.pending.push(...sessionRecords(session.number));
    }
    this.state.active = [];
    this.state.pending = [...new Set(this.state.pending)];
    writeSessionState(this.paths, this.state);
    this.dormant = true;
    removeFile(this.paths.hold);
    writeAtomically(this.paths.serviceStopped, `${process.pid}\n`, 0o644);
    this.log("service_stopped", { reason: "uninstall" });
  }
}

export { firstSessionNumber, writeJSONAtomically };
