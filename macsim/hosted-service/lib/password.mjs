// The account owner's password, kept only as a scrypt hash in the PHC string format:
//   $scrypt$ln=16,r=8,p=1$SALT$HASH
// (N = 2^ln; SALT and HASH in base64 without padding). `macsim create` writes the same form.
import crypto from "node:crypto";

export const defaultCost = { ln: 16, r: 8, p: 1 };
const saltBytes = 16;
const hashBytes = 32;
// What a hash may ask of a check: enough for any sound cost, never enough to exhaust memory.
const maxMemory = 256 * 1024 * 1024;

const b64 = (bytes) => bytes.toString("base64").replace(/=+$/, "");

function decodeB64(text, min, max) {
  if (!/^[A-Za-z0-9+/]+$/.test(text)) return null;
  const bytes = Buffer.from(text, "base64");
  return bytes.length >= min && bytes.length <= max && b64(bytes) === text ? bytes : null;
}

function memoryOf({ ln, r }) {
  return 128 * r * 2 ** ln;
}

function scryptOptions(cost) {
  return { N: 2 ** cost.ln, r: cost.r, p: cost.p, maxmem: memoryOf(cost) + 1024 * 1024 };
}

// The PHC string of `password` (a string, taken as UTF-8) with a fresh salt.
export function hashPassword(password, { cost = defaultCost, salt = crypto.randomBytes(saltBytes) } = {}) {
  const hash = crypto.scryptSync(Buffer.from(password, "utf8"), salt, hashBytes, scryptOptions(cost));
  return `$scrypt$ln=${cost.ln},r=${cost.r},p=${cost.p}$${b64(salt)}$${b64(hash)}`;
}

// {cost, salt, hash} of a PHC scrypt string, or null when it is not one this service takes.
export function parsePasswordHash(text) {
  if (typeof text !== "string") return null;
  const m = /^\$scrypt\$ln=([0-9]{1,2}),r=([0-9]{1,2}),p=([0-9]{1,2})\$([^$]+)\$([^$]+)$/.exec(text.trim());
  if (m === null) return null;
  const cost = { ln: Number(m[1]), r: Number(m[2]), p: Number(m[3]) };
  if (cost.ln < 10 || cost.ln > 20 || cost.r < 1 || cost.r > 32 || cost.p < 1 || cost.p > 4) return null;
  if (memoryOf(cost) > maxMemory) return null;
  const salt = decodeB64(m[4], 8, 64);
  const hash = decodeB64(m[5], 16, 64);
  return salt === null || hash === null ? null : { cost, salt, hash };
}

// Whether `password` is the one `parsed` was made from; never rejects.
export function verifyPassword(parsed, password) {
  return new Promise((resolve) => {
    crypto.scrypt(Buffer.from(String(password), "utf8"), parsed.salt, parsed.hash.length, scryptOptions(parsed.cost), (error, derived) => {
      resolve(error === null && crypto.timingSafeEqual(derived, parsed.hash));
    });
  });
}
