// Session accounts: one hidden user and group per session, named _vesprin_s<N>, made with
// dscl so that the helper's checks accept them, and removed through the helper's queue.
import fs from "node:fs";
import { execFile } from "node:child_process";
import { alive, readJSON, writeJSONAtomically, systemPath } from "./common.mjs";

export const dscl = "/usr/bin/dscl";
export const firstSessionNumber = 5000;
export const lastSessionNumber = 9999999999;

export function sessionName(number) {
  return `_vesprin_s${number}`;
}

export function sessionRecords(number) {
  return [`/Users/${sessionName(number)}`, `/Groups/${sessionName(number)}`];
}

// The dscl argument lists that create session account N, group first so the user's
// PrimaryGroupID names an existing group.
export function accountCommands(number) {
  const n = String(number);
  const [user, group] = sessionRecords(number);
  return [
    [".", "-create", group],
    [".", "-create", group, "PrimaryGroupID", n],
    [".", "-create", user],
    [".", "-create", user, "UniqueID", n],
    [".", "-create", user, "PrimaryGroupID", n],
    [".", "-create", user, "RealName", `Vesprin session ${n}`],
    [".", "-create", user, "IsHidden", "1"],
    [".", "-create", user, "NFSHomeDirectory", "/var/empty"],
    [".", "-create", user, "UserShell", "/usr/bin/false"],
  ];
}

export function runTool(program, args, options = {}) {
  return new Promise((resolve) => {
    execFile(program, args, { env: { PATH: systemPath, LC_ALL: "C" }, timeout: 60000, ...options },
      (error, stdout, stderr) => {
        const status = error === null ? 0 : typeof error.code === "number" ? error.code : -1;
        resolve({ status, output: String(stdout), error: error !== null && status === -1 ? String(error.message) : String(stderr) });
      });
  });
}

// Creates the account; returns null on success or the failing command's message.
export async function createAccount(number, run = runTool) {
  for (const args of accountCommands(number)) {
    const result = await run(dscl, args);
    if (result.status !== 0) return `dscl ${args.slice(1).join(" ")}: ${(result.error || result.output).trim()}`;
  }
  return null;
}

// A record path names an existing record (dscl reads it).
export async function recordExists(record, attribute, run = runTool) {
  const result = await run(dscl, [".", "-read", record, attribute]);
  return result.status === 0;
}

// Persistent session bookkeeping, root-only: the next number to try, the sessions running
// (so a restart finds their accounts) and the records still to be removed.
export function emptySessionState() {
  return { nextNumber: firstSessionNumber, active: [], pending: [] };
}

export function decodeSessionState(object) {
  const state = emptySessionState();
  if (object === null) return state;
  if (Number.isInteger(object.nextNumber) && object.nextNumber >= firstSessionNumber && object.nextNumber <= lastSessionNumber)
    state.nextNumber = object.nextNumber;
  if (Array.isArray(object.active))
    state.active = object.active.filter((s) => s !== null && typeof s === "object" && Number.isInteger(s.number) && Number.isInteger(s.pid))
      .map((s) => ({ number: s.number, pid: s.pid }));
  if (Array.isArray(object.pending))
    state.pending = [...new Set(object.pending.filter((r) => typeof r === "string"))];
  return state;
}

// A process that has ended but not been reaped yet (a zombie) no longer runs.
function running(pid) {
  if (!alive(pid)) return false;
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "")[0] !== "Z";
  } catch {
    return true;
  }
}

// The recorded sessions whose process still runs (a session being set up has no pid yet).
export function liveSessions(state) {
  return state.active.filter((s) => s.pid > 0 && running(s.pid));
}

export function readSessionState(paths) {
  return decodeSessionState(readJSON(paths.sessionState));
}

export function writeSessionState(paths, state) {
  return writeJSONAtomically(paths.sessionState, state, 0o600);
}

// The session number after this one, wrapping inside the allowed range.
export function followingNumber(number) {
  return number >= lastSessionNumber ? firstSessionNumber : number + 1;
}
