// A temporary application directory and helper queue for the payload's tests.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathsUnder } from "../cloud-runner/common.mjs";

export const isRoot = process.getuid() === 0;
export const rootOnly = isRoot ? false : "needs root: the files are judged by their owner";

export function temporaryTree(t) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "vesprin-payload-"));
  fs.chmodSync(base, 0o755);
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  const app = path.join(base, "app");
  const queue = path.join(base, "run", "helper");
  fs.mkdirSync(app, { mode: 0o755 });
  fs.mkdirSync(queue, { recursive: true, mode: 0o700 });
  fs.chmodSync(queue, 0o700);
  return pathsUnder(app, queue, { helperPlist: path.join(base, "helper.plist"), tool: path.join(base, "vesprin-server") });
}

export function mode(file) {
  return fs.lstatSync(file).mode & 0o7777;
}

export function read(file) {
  return fs.readFileSync(file, "utf8");
}
