import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { logLine, compactJSON, iso8601, readTrusted, writeJSONAtomically, writeAtomically } from "../cloud-runner/common.mjs";
import { temporaryTree, mode, read, rootOnly } from "./helpers.mjs";

test("JSON in the daemons' format", () => {
  assert.equal(compactJSON({ b: 1, a: { d: true, c: "x" } }), '{"a":{"c":"x","d":true},"b":1}');
  assert.equal(logLine("removal_failed", { record: "/Users/alex", error: "x", source: "mine" }),
    '{"error":"x","event":"removal_failed","record":"\\/Users\\/alex","source":"service"}\n');
  assert.equal(iso8601(new Date(Date.UTC(2025, 0, 31, 8, 15, 0, 999))), "2025-01-31T08:15:00Z");
});

test("atomic writes set the mode, replace the file and leave no temporary file", (t) => {
  const { appDirectory } = temporaryTree(t);
  const file = path.join(appDirectory, "status.json");
  assert.ok(writeJSONAtomically(file, { z: 1, a: 2 }, 0o644));
  assert.ok(writeJSONAtomically(file, { b: 1 }, 0o600));
  assert.equal(read(file), '{"b":1}\n');
  assert.equal(mode(file), 0o600);
  assert.deepEqual(fs.readdirSync(appDirectory), ["status.json"]);
});

test("a link at the temporary name is replaced, not written through", (t) => {
  const { appDirectory } = temporaryTree(t);
  const victim = path.join(appDirectory, "victim");
  fs.writeFileSync(victim, "keep");
  const file = path.join(appDirectory, "hold");
  fs.symlinkSync(victim, `${file}.${process.pid}.tmp`);
  assert.ok(writeAtomically(file, "42\n", 0o644));
  assert.equal(read(victim), "keep");
  assert.equal(read(file), "42\n");
});

test("trusted reads refuse links, large files and files others may change", { skip: rootOnly }, (t) => {
  const { appDirectory } = temporaryTree(t);
  const good = path.join(appDirectory, "good.json");
  fs.writeFileSync(good, "{}", { mode: 0o644 });
  assert.equal(readTrusted(good), "{}");
  const link = path.join(appDirectory, "link.json");
  fs.symlinkSync(good, link);
  assert.equal(readTrusted(link), null);
  const writable = path.join(appDirectory, "writable.json");
  fs.writeFileSync(writable, "{}");
  fs.chmodSync(writable, 0o664);
  assert.equal(readTrusted(writable), null);
  assert.equal(readTrusted(writable, { requireRoot: false }), "{}");
  const large = path.join(appDirectory, "large.json");
  fs.writeFileSync(large, "x".repeat(65536), { mode: 0o644 });
  assert.equal(readTrusted(large), null);
  assert.equal(readTrusted(path.join(appDirectory, "missing")), null);
});
