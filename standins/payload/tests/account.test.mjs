import test from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { once } from "node:events";
import { AccountError, accountService, callAccount } from "../cloud-runner/account.mjs";

// A server that answers every request from a table by path, and records what it got.
async function server(t, answer) {
  const got = [];
  const s = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      got.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      const { status = 200, body = "", headers = {} } = answer(req);
      res.writeHead(status, { "Content-Type": "application/json", ...headers });
      res.end(body);
    });
  });
  s.listen(0, "127.0.0.1");
  await once(s, "listening");
  t.after(() => s.close());
  return { origin: `http://127.0.0.1:${s.address().port}`, got };
}

const computer = { id: "0b7a1f4e-4a6e-4a53-9b1e-0d2f0e5a1c11", name: "Mac", ownerControls: { gui: true, screen: false } };

test("pairing sends the code as JSON and reads the Computer and its token", async (t) => {
  const { origin, got } = await server(t, () => ({ body: JSON.stringify({ account: { id: "a" }, computer, token: "vsp_mac_tok_x" }) }));
  const paired = await accountService.pair(origin, "vsp_mac_pair_c", { name: "Alex’s Mac", previous: { computerId: "old", token: "t" } });
  assert.deepEqual(paired, { computerId: computer.id, token: "vsp_mac_tok_x", ownerControls: { gui: true, screen: false } });
  assert.equal(got[0].method, "POST");
  assert.equal(got[0].url, "/api/mac/pair");
  assert.equal(got[0].headers["content-type"], "application/json");
  assert.equal(got[0].headers.authorization, undefined);
  assert.deepEqual(JSON.parse(got[0].body), { code: "vsp_mac_pair_c", name: "Alex’s Mac", previous: { computerId: "old", token: "t" } });

  assert.deepEqual(await accountService.computer(origin, "vsp_mac_tok_x"), { computerId: computer.id, ownerControls: computer.ownerControls });
  assert.deepEqual([got[1].method, got[1].url, got[1].headers.authorization], ["GET", "/api/mac/computer", "Bearer vsp_mac_tok_x"]);
});

test("answers that are not a success become one line for the user", async (t) => {
  const cases = [
    [{ status: 403, body: '{"error":"This pairing code has expired.","reason":"expired"}' }, "refused", 403, "This pairing code has expired."],
    [{ status: 401, body: '{"error":"line one\\nline\\u0007 two"}' }, "refused", 401, "line one line two"],
    [{ status: 404, body: "<html>" }, "answer", 404, "answered with an error (404)"],
    [{ status: 500, body: '{"error":"x"}' }, "answer", 500, "answered with an error (500)"],
    [{ status: 302, body: "{}", headers: { Location: "https://elsewhere.example/" } }, "answer", 302, "answered with an error (302)"],
    [{ status: 200, body: "[1]" }, "answer", 200, "answered with an error (200)"],
    [{ status: 200, body: JSON.stringify({ computer: { id: "x", ownerControls: { gui: 1 } } }) }, "answer", 0, "does not understand"],
    [{ status: 200, body: "x".repeat(70000) }, "answer", 0, "too large"],
  ];
  for (const [answer, kind, status, message] of cases) {
    const { origin } = await server(t, () => answer);
    await assert.rejects(accountService.computer(origin, "vsp_mac_tok_x"), (error) => {
      assert.ok(error instanceof AccountError);
      assert.deepEqual([error.kind, error.status], [kind, status], JSON.stringify(answer).slice(0, 80));
      assert.ok(error.message.includes(message), error.message);
      assert.ok(!error.message.includes("\n"));
      return true;
    });
  }
});

test("an origin that does not answer, or answers too late, is unreachable", async (t) => {
  const closed = http.createServer();
  closed.listen(0, "127.0.0.1");
  await once(closed, "listening");
  const origin = `http://127.0.0.1:${closed.address().port}`;
  closed.close();
  await assert.rejects(accountService.leave(origin, "t"),
    { kind: "unreachable", message: `could not reach Vesprin at ${origin}: nothing answers there` });

  const silent = http.createServer(() => {});
  silent.listen(0, "127.0.0.1");
  await once(silent, "listening");
  t.after(() => { silent.closeAllConnections(); silent.close(); });
  const slow = `http://127.0.0.1:${silent.address().port}`;
  await assert.rejects(callAccount(slow, "GET", "/api/mac/computer", { timeoutMs: 200 }),
    { kind: "unreachable", message: `could not reach Vesprin at ${slow}: it did not answer in time` });
});
