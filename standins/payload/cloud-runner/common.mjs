// Shared pieces of the service payload: fixed paths, JSON in the daemons' file format, safe
// reads of root's files, atomic writes. Every function takes its paths as arguments so tests
// can point them at a temporary tree; only the entry scripts use the fixed places.
import fs from "node:fs";
import path from "node:path";

export const appDirectory = "/Library/Application Support/Vesprin Server";
export const queueDirectory = "/private/var/run/vesprin-server/helper";
export const helperLabel = "com.vesprin.server.helper";
export const helperPlistPath = "/Library/LaunchDaemons/com.vesprin.server.helper.plist";
export const toolPath = "/usr/local/bin/vesprin-server";
export const systemPath = "/usr/bin:/bin:/usr/sbin:/sbin";
export const maxFileSize = 65535;

// The files of the payload under one application directory and one helper queue, plus the
// two files it puts elsewhere (the helper's job definition and the tool).
export function pathsUnder(app, queue, { helperPlist = helperPlistPath, tool = toolPath } = {}) {
  return {
    helperPlist,
    tool,
    appDirectory: app,
    queueDirectory: queue,
    config: path.join(app, "config.json"),
    ownerControls: path.join(app, "owner-controls.json"),
    status: path.join(app, "status.json"),
    paused: path.join(app, "paused"),
    autoQualify: path.join(app, "auto-qualify.json"),
    helperStatus: path.join(app, "helper-status.json"),
    release: path.join(app, "release.json"),
    installed: path.join(app, "installed.json"),
    hold: path.join(app, "hold"),
    checking: path.join(app, "checking"),
    sessionState: path.join(app, "sessions.json"),
    daemonPid: path.join(app, "daemon.pid"),
    uninstalling: path.join(app, "uninstalling"),
    serviceStopped: path.join(app, "service-stopped"),
    leaveFailure: path.join(app, "simulate-leave-failure"),
    pairFailure: path.join(app, "simulate-pair-failure"),
    spool: path.join(app, "spool"),
    spheres: path.join(app, "spheres"),
    runtime: path.join(app, "runtime"),
    cloudRunner: path.join(app, "cloud-runner"),
    helperBundle: path.join(app, "Vesprin Server Helper.app"),
  };
}

export function defaultPaths() {
  return pathsUnder(appDirectory, queueDirectory);
}

function sortedValue(value) {
  if (Array.isArray(value)) return value.map(sortedValue);
  if (value !== null && typeof value === "object") {
    const out = {};
    for (const key of Object.keys(value).sort()) {
      if (value[key] !== undefined) out[key] = sortedValue(value[key]);
    }
    return out;
  }
  return value;
}

// One compact object, keys in ascending order (nested objects too).
export function compactJSON(value) {
  return JSON.stringify(sortedValue(value));
}

// A log line as the supervisor writes its own: compact, sorted, "/" written as "\/".
export function logLine(event, fields = {}) {
  return compactJSON({ ...fields, event, source: "service" }).replaceAll("/", "\\/") + "\n";
}

export function log(event, fields = {}) {
  try {
    fs.writeSync(1, logLine(event, fields));
  } catch {
    // A closed log loses the line; the service carries on.
  }
}

// ISO 8601 in UTC, whole seconds, trailing Z.
export function iso8601(date = new Date()) {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

const openFlags = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK;

// Reads a file without following a link at its path, judging the opened descriptor: a regular
// file of at most maxFileSize bytes; with requireRoot also owned by root and not writable by
// group or others. Returns the text or null.
export function readTrusted(file, { requireRoot = true, maxSize = maxFileSize } = {}) {
  let fd;
  try {
    fd = fs.openSync(file, openFlags);
  } catch {
    return null;
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile() || st.size > maxSize) return null;
    if (requireRoot && (st.uid !== 0 || (st.mode & 0o022) !== 0)) return null;
    const buffer = Buffer.alloc(st.size + 1);
    let length = 0;
    for (;;) {
      const n = fs.readSync(fd, buffer, length, buffer.length - length, null);
      if (n === 0) break;
      length += n;
      if (length > maxSize) return null;
      if (length === buffer.length) return null;  // grew while we read
    }
    return buffer.subarray(0, length).toString("utf8");
  } catch {
    return null;
  } finally {
    fs.closeSync(fd);
  }
}

export function parseObject(text) {
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

export function readJSON(file, options) {
  return parseObject(readTrusted(file, options));
}

// Writes bytes under a temporary name created exclusively (never through a link), sets the
// mode on the descriptor and renames it onto the destination. Returns true on success.
export function writeAtomically(file, bytes, mode) {
  const temporary = `${file}.${process.pid}.tmp`;
  const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
  let fd;
  for (let attempt = 0; fd === undefined; attempt++) {
    try {
      fd = fs.openSync(temporary, flags, mode);
    } catch (error) {
      if (error.code !== "EEXIST" || attempt > 0) return false;
      try { fs.unlinkSync(temporary); } catch { return false; }  // left by an earlier run of this pid
    }
  }
  try {
    fs.fchmodSync(fd, mode);
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
  } catch {
    fs.closeSync(fd);
    try { fs.unlinkSync(temporary); } catch {}
    return false;
  }
  fs.closeSync(fd);
  try {
    fs.renameSync(temporary, file);
    return true;
  } catch {
    try { fs.unlinkSync(temporary); } catch {}
    return false;
  }
}

export function writeJSONAtomically(file, value, mode) {
  return writeAtomically(file, compactJSON(value) + "\n", mode);
}

// A directory only root may change: owned by root, not writable by group or others, not a link.
export function rootOnlyDirectory(dir, { privateMode = false } = {}) {
  try {
    const st = fs.lstatSync(dir);
    if (!st.isDirectory() || st.uid !== 0) return false;
    return (st.mode & (privateMode ? 0o077 : 0o022)) === 0;
  } catch {
    return false;
  }
}

// Creates a root directory with an exact mode if it is missing. Returns whether the
// directory then passes rootOnlyDirectory.
export function ensureRootDirectory(dir, mode) {
  try {
    fs.mkdirSync(dir, { recursive: true, mode });
    const st = fs.lstatSync(dir);
    if (st.isDirectory() && st.uid === 0 && (st.mode & 0o7777) !== mode) fs.chmodSync(dir, mode);
  } catch {
    // judged below
  }
  return rootOnlyDirectory(dir, { privateMode: (mode & 0o077) === 0 });
}

export function exists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

// A process id read from a file names a live process (EPERM counts as alive).
export function alive(pid) {
  if (!Number.isInteger(pid) || pid < 2) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

export function readPid(file) {
  const text = readTrusted(file, { requireRoot: true, maxSize: 64 });
  if (text === null) return null;
  const trimmed = text.trim();
  return /^[0-9]{1,10}$/.test(trimmed) ? Number(trimmed) : null;
}
