import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { collectResult, queueRequest, removalRequest } from "../cloud-runner/queue.mjs";
import { temporaryTree, mode, read, rootOnly } from "./helpers.mjs";

const id = "0b3c6a0e-8d0f-4a57-9a43-6a0f3f2b1c11";

test("a request lands complete under its req- name, root-only", { skip: rootOnly }, (t) => {
  const { queueDirectory } = temporaryTree(t);
  assert.ok(queueRequest(queueDirectory, removalRequest("/Users/_vesprin_s5000", id)));
  assert.deepEqual(fs.readdirSync(queueDirectory), [`req-${id}.json`]);
  const file = path.join(queueDirectory, `req-${id}.json`);
  assert.equal(read(file), `{"id":"${id}","op":"delete","record":"/Users/_vesprin_s5000"}\n`);
  assert.equal(mode(file), 0o600);
  assert.match(removalRequest("/Groups/x").id, /^[0-9A-Fa-f-]{36}$/);
});

test("no request goes into a queue others can reach", { skip: rootOnly }, (t) => {
  const { queueDirectory } = temporaryTree(t);
  fs.chmodSync(queueDirectory, 0o755);
  assert.equal(queueRequest(queueDirectory, removalRequest("/Users/_vesprin_s5000", id)), false);
  assert.deepEqual(fs.readdirSync(queueDirectory), []);
});

test("results are decoded and taken away", { skip: rootOnly }, (t) => {
  const { queueDirectory } = temporaryTree(t);
  const file = path.join(queueDirectory, `res-${id}.json`);
  assert.equal(collectResult(queueDirectory, id), null);
  fs.writeFileSync(file, '{"error":"not_a_session_user","ok":false}\n', { mode: 0o600 });
  assert.deepEqual(collectResult(queueDirectory, id), { ok: false, error: "not_a_session_user" });
  assert.equal(fs.existsSync(file), false);
  fs.writeFileSync(file, '{"ok":true}\n', { mode: 0o600 });
  assert.deepEqual(collectResult(queueDirectory, id), { ok: true });
  fs.writeFileSync(file, '{"ok":"true"}\n', { mode: 0o600 });
  assert.equal(collectResult(queueDirectory, id), null);
});
