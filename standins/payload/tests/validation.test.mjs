import test from "node:test";
import assert from "node:assert/strict";
import { normalizedOrigin, validCode, parseArguments } from "../cloud-runner/validation.mjs";

test("origins are normalized or refused", () => {
  const cases = [
    [" HTTPS://LocalHost:8443/ ", "https://localhost:8443"],
    ["https://example.com:443", "https://example.com:443"],
    ["http://localhost:3000/", "http://localhost:3000"],
    ["http://127.0.0.1", "http://127.0.0.1"],
    ["http://[::1]:8080", "http://[::1]:8080"],
    ["https://[2001:DB8::1]", "https://[2001:db8::1]"],
    ["http://192.168.1.10", null],
    ["http://example.com", null],
    ["example.com", null],
    ["https://", null],
    ["ftp://example.com", null],
    ["https://example.com/app", null],
    ["https://example.com?", null],
    ["https://example.com#", null],
    ["https://user@example.com", null],
    ["https://exa_mple.com", null],
    ["https://example.com:99999", null],
    ["https://example.com:", null],
  ];
  for (const [input, expected] of cases) assert.equal(normalizedOrigin(input), expected, input);
});

test("pairing codes: the prefix and 43 URL-safe characters, trimmed", () => {
  const tail = "A".repeat(40) + "b_-";
  assert.equal(validCode(` vsp_mac_pair_${tail}\r\n`), `vsp_mac_pair_${tail}`);
  for (const bad of [`vsp_mac_pair_${tail.slice(1)}`, `vsp_mac_pair_${tail}x`, `vsp_mac_pair_${tail.slice(1)}+`,
    `VSP_MAC_PAIR_${tail}`, `vsp_mac_pair_${tail.slice(2)} x`, ""])
    assert.equal(validCode(bad), null, bad);
});

test("command lines", () => {
  const cases = [
    [["pair", "--origin", "https://a.example"], { command: "pair", origin: "https://a.example" }],
    [["pause"], { command: "pause" }],
    [["resume"], { command: "resume" }],
    [["qualify"], { command: "qualify" }],
    [["uninstall", "--keep-app"], { command: "uninstall", force: false }],
    [["uninstall", "--force", "--keep-app"], { command: "uninstall", force: true }],
    [["uninstall", "--keep-app", "--force"], { command: "uninstall", force: true }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(parseArguments(args), expected, args.join(" "));
  // The code as an argument is a usage error, never accepted.
  for (const args of [["pair", "--origin", "https://a.example", "vsp_mac_pair_x"], ["pair", "--origin"], ["pair"],
    ["pause", "now"], ["uninstall"], ["uninstall", "--force"], ["uninstall", "--keep-app", "--keep-app"],
    ["uninstall", "--keep-app", "-f"], [], ["status"]])
    assert.ok(parseArguments(args).usage, args.join(" "));
});
