import test from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { defaultCost, hashPassword, parsePasswordHash, verifyPassword } from "../lib/password.mjs";

// The same string `macsim create` makes from this password and salt (its test holds it too).
const shared = {
  password: "pässwörd ✓",
  salt: Buffer.from("0123456789abcdef"),
  cost: { ln: 10, r: 8, p: 1 },
  hash: "$scrypt$ln=10,r=8,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yw5pDp2ba077VU/gUueEDlZlr7UOluuhrKnIdfPJYaw",
};

test("the hash is scrypt's, in the PHC string form macsim create writes", async () => {
  // RFC 7914, section 12: scrypt("password", "NaCl", N=1024, r=8, p=16, 64 bytes).
  assert.equal(crypto.scryptSync("password", "NaCl", 64, { N: 1024, r: 8, p: 16 }).toString("hex"),
    "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  assert.equal(hashPassword(shared.password, { cost: shared.cost, salt: shared.salt }), shared.hash);
  assert.equal(await verifyPassword(parsePasswordHash(shared.hash), shared.password), true);
  const made = hashPassword("secret");
  assert.match(made, /^\$scrypt\$ln=16,r=8,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$/);
  assert.deepEqual(parsePasswordHash(made).cost, defaultCost);
  assert.notEqual(hashPassword("secret"), made, "the salt is not fresh");
});

test("a password matches only its own hash", async () => {
  const hash = parsePasswordHash(hashPassword("right", { cost: shared.cost }));
  for (const [password, right] of [["right", true], ["Right", false], ["right ", false], ["", false], ["righ", false]])
    assert.equal(await verifyPassword(hash, password), right, password);
});

test("only sound hashes are taken", () => {
  const good = shared.hash;
  assert.notEqual(parsePasswordHash(`${good}\n`), null);
  const bad = [
    undefined, "", "plain text", good.replace("$scrypt$", "$6$"), good.replace("ln=10", "ln=9"), good.replace("ln=10", "ln=21"),
    good.replace("r=8", "r=0"), good.replace("p=1", "p=5"), good.replace("ln=10,r=8", "ln=20,r=32"),
    good.replace("MDEyMzQ1Njc4OWFiY2RlZg", "MDEy"), good.replace("MDEyMzQ1Njc4OWFiY2RlZg", "MDEyMzQ1Njc4OWFiY2RlZg=="),
    good.replace("MDEyMzQ1Njc4OWFiY2RlZg", "MDEyMzQ1Njc4OWFiY2RlZ-"), `${good}$x`, good.slice(0, -4),
  ];
  for (const text of bad) assert.equal(parsePasswordHash(text), null, String(text));
});
