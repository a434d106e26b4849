import test from "node:test";
import assert from "node:assert/strict";
import { localhostAddress, normalizedPublicOrigin, parseArguments, parseListen } from "../lib/options.mjs";

test("listen addresses: literal IPv4 or bracketed IPv6 and a port", () => {
  const cases = [
    ["127.0.0.1:0", { host: "127.0.0.1", port: 0 }],
    ["127.77.0.2:47080", { host: "127.77.0.2", port: 47080 }],
    ["[::1]:8080", { host: "::1", port: 8080 }],
    ["127.0.0.1", null], ["127.0.0.1:65536", null], ["localhost:80", null], ["::1:80", null],
    ["[127.0.0.1]:80", null], ["300.0.0.1:80", null], ["127.0.0.1:-1", null], ["127.0.0.1:80 ", null],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseListen(text), expected, text);
});

test("the hosts file's localhost line gives the address", () => {
  const cases = [
    ["127.0.0.1\tlocalhost\n::1\tlocalhost\n", "127.0.0.1"],
    ["# 10.0.0.1 localhost\n127.77.1.9 localhost\n", "127.77.1.9"],
    ["127.0.0.1 localhost.localdomain\n127.77.0.4   mac localhost # own\n", "127.77.0.4"],
    ["127.0.0.1 other\n", null],
    ["nonsense localhost\n", null],
  ];
  for (const [text, expected] of cases) assert.equal(localhostAddress(text), expected, text);
});

test("public origins and the command line", () => {
  assert.equal(normalizedPublicOrigin("http://LocalHost:47080/"), "http://localhost:47080");
  for (const bad of ["ftp://a", "http://a/app", "http://a?", "http://a#", "http://u@a", "localhost:47080", "http:/a"])
    assert.equal(normalizedPublicOrigin(bad), null, bad);
  assert.deepEqual(parseArguments([]).options,
    { listen: null, socketFd: null, readyFd: null, stateDirectory: "/private/var/db/macsim-hosted", publicOrigin: null, updatesDirectory: null });
  assert.deepEqual(parseArguments(["--listen", "127.0.0.1:0", "--state", "/s", "--public-origin", "http://localhost:1", "--updates", "/u"]).options,
    { listen: { host: "127.0.0.1", port: 0 }, socketFd: null, readyFd: null, stateDirectory: "/s", publicOrigin: "http://localhost:1", updatesDirectory: "/u" });
  assert.equal(parseArguments(["--socket-fd", "3"]).options.socketFd, 3);
  assert.equal(parseArguments(["--socket-fd", "3", "--ready-fd", "4"]).options.readyFd, 4);
  const usage = [
    [["--port", "1"], "unknown argument: --port"],
    [["--state"], "--state needs a value"],
    [["--state", "/a", "--state", "/b"], "--state given twice"],
    [["--listen", "localhost:1"], "not an address and port: localhost:1"],
    [["--public-origin", "http://a/x"], "not a web origin: http://a/x"],
    [["--socket-fd", "2"], "not a descriptor number above 2: 2"],
    [["--socket-fd", "3x"], "not a descriptor number above 2: 3x"],
    [["--socket-fd", "3", "--listen", "127.0.0.1:0"], "--listen and --socket-fd exclude each other"],
    [["--ready-fd", "1"], "not a descriptor number above 2: 1"],
    [["--socket-fd", "3", "--ready-fd", "3"], "--ready-fd and --socket-fd name one descriptor"],
  ];
  for (const [args, message] of usage) assert.deepEqual(parseArguments(args), { usage: message }, args.join(" "));
});
