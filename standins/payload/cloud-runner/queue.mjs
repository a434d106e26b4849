// The helper's queue: removal requests in, result files out.
import fs from "node:fs";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { compactJSON, readJSON, rootOnlyDirectory } from "./common.mjs";

export const sessionRecordPattern = /^\/(Users|Groups)\/_vesprin_s([0-9]{4,10})$/;

export function removalRequest(record, id = randomUUID()) {
  return { id, op: "delete", record };
}

// A request the helper reads and deletes without a result: starting the helper makes it
// rewrite its status file, which is how the service learns about Full Disk Access.
export function statusProbeRequest(id = randomUUID()) {
  return { id, op: "status" };
}

export function requestName(id) {
  return `req-${id}.json`;
}

export function resultName(id) {
  return `res-${id}.json`;
}

// Puts a request into the queue: written root-only (0600) under a name the helper ignores,
// then renamed to req-<id>.json so the helper never sees a partial file. Returns true on success.
export function queueRequest(queueDirectory, request) {
  if (!rootOnlyDirectory(queueDirectory, { privateMode: true })) return false;
  const temporary = path.join(queueDirectory, `tmp-${request.id}`);
  const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
  let fd;
  try {
    fd = fs.openSync(temporary, flags, 0o600);
  } catch {
    return false;
  }
  try {
    fs.fchmodSync(fd, 0o600);
    fs.writeSync(fd, compactJSON(request) + "\n");
    fs.closeSync(fd);
    fs.renameSync(temporary, path.join(queueDirectory, requestName(request.id)));
    return true;
  } catch {
    try { fs.closeSync(fd); } catch {}
    try { fs.unlinkSync(temporary); } catch {}
    return false;
  }
}

// Decodes a result file's object: {ok: true} or {ok: false, error}. Anything else is null.
export function decodeResult(object) {
  if (object === null || typeof object.ok !== "boolean") return null;
  if (object.ok) return { ok: true };
  return { ok: false, error: typeof object.error === "string" ? object.error : "delete_failed" };
}

// Takes the result for one request: read (root-owned regular file only), then removed.
// Returns null while there is none.
export function collectResult(queueDirectory, id) {
  const file = path.join(queueDirectory, resultName(id));
  const result = decodeResult(readJSON(file));
  if (result !== null) {
    try { fs.unlinkSync(file); } catch {}
  }
  return result;
}

export function requestPending(queueDirectory, id) {
  try {
    fs.lstatSync(path.join(queueDirectory, requestName(id)));
    return true;
  } catch {
    return false;
  }
}

export function anyRequestWaiting(queueDirectory) {
  try {
    return fs.readdirSync(queueDirectory).some((name) => name.startsWith("req-") && name.endsWith(".json"));
  } catch {
    return false;
  }
}

// Result files no request of ours is waiting for (left by an earlier run) are removed.
export function removeStrayResults(queueDirectory, knownIds) {
  let names = [];
  try {
    names = fs.readdirSync(queueDirectory);
  } catch {
    return;
  }
  for (const name of names) {
    const m = /^res-(.+)\.json$/.exec(name);
    if (m !== null && !knownIds.has(m[1])) {
      try { fs.unlinkSync(path.join(queueDirectory, name)); } catch {}
    }
  }
}

// Errors worth another attempt later: access may be granted, a failure may pass. The others
// say the record is not a session account and never will be.
export function retryable(error) {
  return error === "full_disk_access_required" || error === "delete_failed";
}
