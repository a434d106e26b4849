// The command-line tool behind /usr/local/bin/vesprin-server.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  alive, exists, helperLabel, iso8601, readJSON, readPid, readTrusted, systemPath, writeAtomically, writeJSONAtomically,
} from "./common.mjs";
import { normalizedOrigin, parseArguments, usageText, validCode } from "./validation.mjs";
import { isPaired, removeFile } from "./status.mjs";
import { runIsolationCheck } from "./qualify.mjs";
import { collectResult, queueRequest, removalRequest } from "./queue.mjs";
import { readSessionState, runTool, sessionRecords } from "./sessions.mjs";
import { AccountError, accountService } from "./account.mjs";

const launchctl = "/bin/launchctl";

export class ToolError extends Error {
  constructor(message, status = 1) {
    super(message);
    this.status = status;
  }
}

// The words the user sees for a failed isolation check or removal.
export const reasonTexts = {
  app_directory_writable: "The application directory can be changed by other users.",
  helper_queue_untrusted: "The helper's queue directory is not private to root.",
  helper_not_ready: "Vesprin Server Helper has not reported yet.",
  full_disk_access_required: "Vesprin Server Helper needs Full Disk Access.",
  config_exposed: "The service configuration is readable by other users.",
  config_readable_by_sessions: "A session user could read the service configuration.",
  session_probe_failed: "A session user could not be simulated.",
};

export function reasonText(code) {
  return reasonTexts[code] ?? code;
}

// The first line of standard input, at most a few kilobytes; the code never comes from argv.
export function readFirstLine(fd = 0, limit = 4096) {
  const buffer = Buffer.alloc(limit);
  let length = 0;
  for (;;) {
    let n;
    try {
      n = fs.readSync(fd, buffer, length, limit - length, null);
    } catch (error) {
      if (error.code === "EAGAIN") continue;
      if (error.code === "EOF") break;
      throw new ToolError("could not read the pairing code from standard input");
    }
    if (n === 0) break;
    length += n;
    const text = buffer.subarray(0, length).toString("utf8");
    const newline = text.indexOf("\n");
    if (newline >= 0) return text.slice(0, newline);
    if (length === limit) throw new ToolError("the pairing code on standard input is too long");
  }
  return buffer.subarray(0, length).toString("utf8");
}

// The first line of a simulation file, or a default message when it is empty.
function simulatedFailure(file, fallback) {
  const text = readTrusted(file, { requireRoot: true, maxSize: 4096 });
  if (text === null) return exists(file) ? fallback : null;
  const line = text.split("\n")[0].trim();
  return line === "" ? fallback : line;
}

// Pairs this Mac with the account at the origin. The service spends the code and names the
// Computer this Mac now is; config.json keeps the Computer and its token, never the code.
export async function pair(paths, origin, codeLine, account = accountService) {
  const normalized = normalizedOrigin(origin);
  if (normalized === null) throw new ToolError(`not a web origin: ${origin}`);
  const code = validCode(codeLine);
  if (code === null) throw new ToolError("the pairing code on standard input is not valid");
  const refused = simulatedFailure(paths.pairFailure, "The pairing code was not accepted.");
  if (refused !== null) throw new ToolError(refused);
  const previous = readJSON(paths.config) ?? {};
  // Paired again with the same account, this Mac stays the Computer it was.
  const again = isPaired(previous) && previous.origin === normalized && typeof previous.token === "string"
    ? { computerId: previous.computerId, token: previous.token } : undefined;
  let paired;
  try {
    paired = await account.pair(normalized, code, { name: os.hostname(), previous: again });
  } catch (error) {
    throw new ToolError(error instanceof AccountError ? error.message : `pairing failed: ${error?.message ?? error}`);
  }
  const config = {
    ...previous,
    origin: normalized,
    computerId: paired.computerId,
    token: paired.token,
    pairedAt: iso8601(),
    ownerControls: paired.ownerControls,
  };
  if (!writeJSONAtomically(paths.config, config, 0o600)) throw new ToolError("could not record the pairing");
}

// Removes this Mac's Computer from the account. Returns null or why it could not; an account
// that no longer knows the Computer counts as done.
async function leaveAccount(paths, config, account) {
  const simulated = simulatedFailure(paths.leaveFailure, "Vesprin could not be reached.");
  if (simulated !== null) return simulated;
  if (typeof config.token !== "string") return null;  // nothing to tell a pairing without a token
  try {
    await account.leave(config.origin, config.token);
    return null;
  } catch (error) {
    if (error instanceof AccountError && error.kind === "refused" && error.status === 401) return null;
    return error instanceof AccountError ? error.message : String(error?.message ?? error);
  }
}

export function pause(paths) {
  if (!writeAtomically(paths.paused, "", 0o644)) throw new ToolError("could not pause the service");
}

export function resume(paths) {
  if (!removeFile(paths.paused)) throw new ToolError("could not resume the service");
}

export async function qualify(paths, run) {
  const outcome = await runIsolationCheck(paths, run);
  if (!outcome.ok) throw new ToolError(reasonText(outcome.reason));
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(predicate, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(200)) if (predicate()) return true;
  return predicate();
}

// Has the helper remove the records; returns the records it could not remove with the error.
export async function removeRecords(paths, records, waitMs) {
  const open = new Map();
  const failures = [];
  for (const record of records) {
    const request = removalRequest(record);
    if (queueRequest(paths.queueDirectory, request)) open.set(request.id, record);
    else failures.push({ record, error: "helper_queue_untrusted" });
  }
  await waitFor(() => {
    for (const [id, record] of [...open]) {
      const result = collectResult(paths.queueDirectory, id);
      if (result === null) continue;
      open.delete(id);
      if (!result.ok && result.error !== "invalid_record" && result.error !== "not_a_session_user" && result.error !== "id_mismatch")
        failures.push({ record, error: result.error });
    }
    return open.size === 0;
  }, waitMs);
  for (const record of open.values()) failures.push({ record, error: "helper_not_answering" });
  return failures;
}

export const uninstallTimes = { serviceStop: 15000, removal: 30000 };

export async function uninstall(paths, { force, run = runTool, times = uninstallTimes, account = accountService }) {
  const config = readJSON(paths.config);
  if (isPaired(config)) {
    const failure = await leaveAccount(paths, config, account);
    if (failure !== null && !force) throw new ToolError(`could not remove this Mac from the account: ${failure}`);
    writeJSONAtomically(paths.config, {}, 0o600);
  }
  // The daemon stops its sessions and goes quiet; a daemon that is not running has nothing to stop.
  writeAtomically(paths.uninstalling, `${process.pid}\n`, 0o644);
  try {
    const daemon = readPid(paths.daemonPid);
    if (daemon !== null && alive(daemon)) await waitFor(() => exists(paths.serviceStopped), times.serviceStop);

    const state = readSessionState(paths);
    const records = [...new Set([...state.pending, ...state.active.flatMap((s) => sessionRecords(s.number))])];
    const failures = records.length === 0 ? [] : await removeRecords(paths, records, times.removal);
    if (failures.length > 0 && !force) {
      const first = failures[0];
      throw new ToolError(`could not remove session user ${first.record}: ${reasonText(first.error)}`);
    }
  } catch (error) {
    // Stopped half-way: the service takes over again and keeps the records to remove.
    removeFile(paths.uninstalling);
    throw error;
  }

  // The helper's job goes before its program: a job left loaded would run a program that is
  // gone, or whatever is put there later. "No such process" (3): it was not loaded.
  const bootout = await run(launchctl, ["bootout", `system/${helperLabel}`]);
  if (bootout.status !== 0 && !/No such process/.test(bootout.error)) {
    removeFile(paths.uninstalling);
    throw new ToolError(`could not stop the helper job: ${(bootout.error || bootout.output).trim() || `launchctl exited with ${bootout.status}`}`);
  }
  for (const name of ["runtime", "cloudRunner", "spool", "helperBundle"])
    fs.rmSync(paths[name], { recursive: true, force: true });
  for (const name of ["config", "ownerControls", "status", "autoQualify", "helperStatus", "release", "installed", "paused", "hold",
    "checking", "sessionState", "daemonPid", "leaveFailure", "pairFailure"])
    removeFile(paths[name]);
  removeFile(paths.helperPlist);
  fs.rmSync(paths.queueDirectory, { recursive: true, force: true });
  try { fs.rmdirSync(path.dirname(paths.queueDirectory)); } catch {}  // only when nothing else is in it
  removeFile(paths.tool);
  removeFile(paths.serviceStopped);
  removeFile(paths.uninstalling);
}

// Runs one command line; returns the exit status. Errors are one line on standard error.
export async function main(args, {
  paths, stdinFd = 0, isRoot = process.getuid() === 0, stderr = process.stderr, run = runTool, account = accountService,
} = {}) {
  const parsed = parseArguments(args);
  if (parsed.usage !== undefined) {
    stderr.write(`vesprin-server: ${parsed.usage === "no command given" ? usageText : parsed.usage}\n`);
    return 2;
  }
  try {
    if (!isRoot) throw new ToolError(`${parsed.command} must be run as root`);
    switch (parsed.command) {
      case "pair":
        await pair(paths, parsed.origin, readFirstLine(stdinFd), account);
        break;
      case "pause":
        pause(paths);
        break;
      case "resume":
        resume(paths);
        break;
      case "qualify":
        await qualify(paths, run);
        break;
      case "uninstall":
        await uninstall(paths, { force: parsed.force, run, account });
        break;
    }
    return 0;
  } catch (error) {
    const message = error instanceof ToolError ? error.message : `unexpected failure: ${error?.message ?? error}`;
    stderr.write(`vesprin-server: ${message.replaceAll("\n", " ")}\n`);
    return error instanceof ToolError ? error.status : 1;
  }
}

export { systemPath };
