// The account's state on disk: one file, state.json, in a directory only this service's user
// may enter, replaced atomically on every change; beside it the owner's password hash, which
// `macsim create` writes and this service only reads.
import fs from "node:fs";
import path from "node:path";
import { decodeState, emptyState, systemRandom } from "./account.mjs";
import { parsePasswordHash } from "./password.mjs";

export const stateFileName = "state.json";
export const passwordFileName = "owner-password-hash";
const maxStateSize = 1 << 20;

// Makes the state directory when it is missing; refuses one that is a link, not a directory,
// or another user's; takes group and other access away from our own. Returns null or a message.
export function prepareStateDirectory(dir) {
  try {
    fs.mkdirSync(dir, { mode: 0o700 });
  } catch (error) {
    if (error.code !== "EEXIST") return `cannot create the state directory ${dir}: ${error.message}`;
  }
  let st;
  try {
    st = fs.lstatSync(dir);
  } catch (error) {
    return `cannot use the state directory ${dir}: ${error.message}`;
  }
  if (!st.isDirectory()) return `the state directory ${dir} is not a directory`;
  if (st.uid !== process.geteuid()) return `the state directory ${dir} belongs to another user`;
  if ((st.mode & 0o077) !== 0) {
    try {
      fs.chmodSync(dir, 0o700);
    } catch (error) {
      return `cannot make the state directory ${dir} private: ${error.message}`;
    }
  }
  return null;
}

// A file of this service's own (a regular file of its user that nobody else may change, never
// through a link): {text}, {missing: true} or {error}.
function readOwnFile(file, maxSize) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (error) {
    return error.code === "ENOENT" ? { missing: true } : { error: error.message };
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile() || st.size > maxSize || st.uid !== process.geteuid() || (st.mode & 0o022) !== 0)
      return { error: "not a file of this service" };
    return { text: fs.readFileSync(fd, "utf8") };
  } catch (error) {
    return { error: error.message };
  } finally {
    fs.closeSync(fd);
  }
}

// Writes the bytes under a fresh temporary name (never through a link), flushes them and
// renames the file over the old one. Returns true on success.
export function writeAtomically(file, bytes) {
  const temporary = `${file}.${process.pid}.tmp`;
  try { fs.unlinkSync(temporary); } catch {}  // left by an earlier process with this pid
  let fd;
  try {
    fd = fs.openSync(temporary, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o600);
  } catch {
    return false;
  }
  try {
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fs.renameSync(temporary, file);
  } catch {
    try { fs.closeSync(fd); } catch {}
    try { fs.unlinkSync(temporary); } catch {}
    return false;
  }
  try {
    const dir = fs.openSync(path.dirname(file), fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
    try { fs.fsyncSync(dir); } finally { fs.closeSync(dir); }
  } catch {
    // the rename is done; only its durability across a crash is less certain
  }
  return true;
}

// The owner's password hash in the state directory: {hash} (parsed), {missing: true} when
// no password was given (nobody can sign in), or {error}.
export function readOwnerPassword(dir) {
  const file = path.join(dir, passwordFileName);
  const read = readOwnFile(file, 1024);
  if (read.error !== undefined) return { error: `cannot read ${file}: ${read.error}` };
  if (read.missing) return { missing: true };
  const hash = parsePasswordHash(read.text);
  return hash === null ? { error: `${file} is not a password hash this service takes` } : { hash };
}

export class Store {
  constructor(file, state) {
    this.file = file;
    this.state = state;
  }

  // The store of a prepared state directory: the stored state, or a new account when there is
  // none yet. A state file that is there but unreadable is an error, never replaced.
  static open(dir, random = systemRandom) {
    const file = path.join(dir, stateFileName);
    const read = readOwnFile(file, maxStateSize);
    if (read.error !== undefined) return { error: `cannot read ${file}: ${read.error}` };
    if (read.missing) {
      const store = new Store(file, emptyState(random));
      return store.commit(store.state) ? { store } : { error: `cannot write ${file}` };
    }
    let value = null;
    try {
      value = JSON.parse(read.text);
    } catch {
      // judged below
    }
    const state = decodeState(value);
    return state === null ? { error: `${file} is not a state file of this service` } : { store: new Store(file, state) };
  }

  // Stores the new state and makes it current; on failure the current state stays. Returns
  // whether it was stored.
  commit(state) {
    if (!writeAtomically(this.file, JSON.stringify(state) + "\n")) return false;
    this.state = state;
    return true;
  }
}
