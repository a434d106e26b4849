import test from "node:test";
import assert from "node:assert/strict";
import { buildStatus } from "../cloud-runner/status.mjs";

const now = new Date(Date.UTC(2026, 11, 18, 10, 0, 0));
const base = { config: {}, paused: false, release: null, autoQualify: null, helperStatus: null, checking: false, now };
const paired = { origin: "https://a.example", computerId: "c1", ownerControls: { gui: true } };

test("status records", () => {
  const cases = [
    ["unpaired, nothing else known", {}, { paired: false, state: "unpaired", paused: false }],
    ["missing config", { config: null }, { paired: false, state: "unpaired", paused: false }],
    ["paired and paused: state stays online", { config: paired, paused: true },
      { paired: true, state: "online", paused: true, ownerControls: { gui: true, screen: false } }],
    ["a check running", { config: paired, checking: true },
      { paired: true, state: "checking", paused: false, ownerControls: { gui: true, screen: false } }],
    ["other files", {
      release: { version: "1.0.0", build: "1" }, autoQualify: { ok: false, reason: "helper_not_ready" },
      helperStatus: { fullDiskAccess: false, checkedAt: "x" },
    }, {
      paired: false, state: "unpaired", paused: false, version: "1.0.0",
      qualification: { qualified: false, reason: "helper_not_ready" }, fullDiskAccess: false,
    }],
    ["malformed files are left out", {
      release: { version: "1.0" }, autoQualify: { ok: "yes" }, helperStatus: { fullDiskAccess: 1 },
    }, { paired: false, state: "unpaired", paused: false }],
  ];
  for (const [name, inputs, expected] of cases)
    assert.deepEqual(buildStatus({ ...base, ...inputs }), { ...expected, updatedAt: "2026-12-18T10:00:00Z" }, name);
});
