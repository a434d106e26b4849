// The isolation check: can sessions on this Mac stay apart from the service and each other?
import fs from "node:fs";
import { readJSON, rootOnlyDirectory, writeAtomically, writeJSONAtomically, iso8601 } from "./common.mjs";
import { runTool } from "./sessions.mjs";
import { removeFile } from "./status.mjs";

// An account with no rights of its own stands in for a session user in the probe.
export const probeUser = 65534;

// The first failed check, in the order they are listed, decides the reason.
export function evaluate(facts) {
  if (!facts.appDirectoryTrusted) return { ok: false, reason: "app_directory_writable" };
  if (!facts.queueTrusted) return { ok: false, reason: "helper_queue_untrusted" };
  if (facts.helperStatus === null || typeof facts.helperStatus.fullDiskAccess !== "boolean")
    return { ok: false, reason: "helper_not_ready" };
  if (facts.helperStatus.fullDiskAccess !== true) return { ok: false, reason: "full_disk_access_required" };
  if (facts.configExposed) return { ok: false, reason: "config_exposed" };
  if (facts.sessionProbe === "readable") return { ok: false, reason: "config_readable_by_sessions" };
  if (facts.sessionProbe === "failed") return { ok: false, reason: "session_probe_failed" };
  return { ok: true };
}

export function resultRecord(outcome, now = new Date()) {
  const record = { ok: outcome.ok, checkedAt: iso8601(now) };
  if (!outcome.ok) record.reason = outcome.reason;
  return record;
}

function configExposed(file) {
  try {
    const st = fs.lstatSync(file);
    return !st.isFile() || st.uid !== 0 || (st.mode & 0o077) !== 0;
  } catch {
    return false;  // no config yet: nothing to expose
  }
}

// Tries to read the config as an unprivileged user: "blocked", "readable", "failed" (the probe
// itself could not run), or "none" when there is no config to read.
async function sessionProbe(file, run) {
  if (!fs.existsSync(file)) return "none";
  const result = await run("/bin/cat", [file], { uid: probeUser, gid: probeUser, cwd: "/" });
  if (result.status === 0) return "readable";
  return result.status === -1 ? "failed" : "blocked";
}

export async function gatherFacts(paths, run = runTool) {
  return {
    appDirectoryTrusted: rootOnlyDirectory(paths.appDirectory),
    queueTrusted: rootOnlyDirectory(paths.queueDirectory, { privateMode: true }),
    helperStatus: readJSON(paths.helperStatus),
    configExposed: configExposed(paths.config),
    sessionProbe: await sessionProbe(paths.config, run),
  };
}

// Runs the check with its marker in place (so the status says "checking") and records the
// outcome in auto-qualify.json.
export async function runIsolationCheck(paths, run = runTool, now = () => new Date()) {
  writeAtomically(paths.checking, `${process.pid}\n`, 0o644);
  try {
    const outcome = evaluate(await gatherFacts(paths, run));
    writeJSONAtomically(paths.autoQualify, resultRecord(outcome, now()), 0o644);
    return outcome;
  } finally {
    removeFile(paths.checking);
  }
}
