// status.json: what the application shows. Built from the files the service keeps.
import fs from "node:fs";
import { readJSON, readTrusted, parseObject, exists, writeJSONAtomically, iso8601, readPid, alive } from "./common.mjs";

export const versionRule = /^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$/;

// Paired means the tool recorded an origin and this Mac's identity on that account.
export function isPaired(config) {
  return config !== null && typeof config.origin === "string" && typeof config.computerId === "string";
}

function flagsOf(controls) {
  const flag = (name) => controls !== null && typeof controls === "object" && controls[name] === true;
  return { gui: flag("gui"), screen: flag("screen") };
}

// The owner controls the daemon last read from the account for this Computer, else those the
// tool was given when it paired.
function ownerControlsOf(config, fetched) {
  if (fetched !== null && fetched !== undefined && fetched.computerId === config.computerId) return flagsOf(fetched.ownerControls);
  return flagsOf(config.ownerControls);
}

// The status record. state is "checking" while an isolation check runs, otherwise "online"
// when paired and "unpaired" when not; pausing shows through "paused", not through state.
export function buildStatus({ config, ownerControls, paused, release, autoQualify, helperStatus, checking, now }) {
  const paired = isPaired(config);
  const status = {
    paired,
    state: checking ? "checking" : paired ? "online" : "unpaired",
    paused,
    updatedAt: iso8601(now),
  };
  if (release !== null && typeof release.version === "string" && versionRule.test(release.version))
    status.version = release.version;
  if (paired) status.ownerControls = ownerControlsOf(config, ownerControls);
  if (autoQualify !== null && typeof autoQualify.ok === "boolean") {
    status.qualification = { qualified: autoQualify.ok };
    if (typeof autoQualify.reason === "string") status.qualification.reason = autoQualify.reason;
  }
  if (helperStatus !== null && typeof helperStatus.fullDiskAccess === "boolean")
    status.fullDiskAccess = helperStatus.fullDiskAccess;
  return status;
}

// An isolation check is running: its marker names a live process.
export function checkRunning(paths) {
  const pid = readPid(paths.checking);
  return pid !== null && alive(pid);
}

export function readConfig(paths) {
  return readJSON(paths.config);
}

export function readHelperStatus(paths) {
  return readJSON(paths.helperStatus);
}

// Everything buildStatus needs, read afresh.
export function currentInputs(paths, now = new Date()) {
  return {
    config: readConfig(paths),
    ownerControls: readJSON(paths.ownerControls),
    paused: exists(paths.paused),
    release: readJSON(paths.release),
    autoQualify: parseObject(readTrusted(paths.autoQualify)),
    helperStatus: readHelperStatus(paths),
    checking: checkRunning(paths),
    now,
  };
}

export function writeStatus(paths, status) {
  return writeJSONAtomically(paths.status, status, 0o644);
}

// Removes a file, ignoring its absence. Returns false on any other error.
export function removeFile(file) {
  try {
    fs.unlinkSync(file);
    return true;
  } catch (error) {
    return error.code === "ENOENT";
  }
}
