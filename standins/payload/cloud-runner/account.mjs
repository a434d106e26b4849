// The account's service at the origin this Mac pairs with: pairing, the Computer's owner
// controls, leaving. One JSON request each, no redirects followed, answers bounded in size
// and time. Failures are AccountError values with a message for the user.
import http from "node:http";
import https from "node:https";

export const requestTimeoutMs = 10000;
const maxAnswer = 65536;

export class AccountError extends Error {
  // kind: "unreachable" (no answer from the origin), "refused" (the service said no; status
  // holds its HTTP status) or "answer" (an answer that is not the service's).
  constructor(kind, message, status = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

const networkWords = {
  ECONNREFUSED: "nothing answers there",
  ENOTFOUND: "the host is not known",
  EAI_AGAIN: "the host is not known",
  EHOSTUNREACH: "the host cannot be reached",
  ENETUNREACH: "the network cannot be reached",
  ECONNRESET: "the connection was closed",
  ETIMEDOUT: "it did not answer in time",
};

// The service's own words, as one short line of printable text.
export function serviceText(value, fallback) {
  if (typeof value !== "string") return fallback;
  const line = value.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, " ").replace(/\s+/g, " ").trim().slice(0, 200);
  return line === "" ? fallback : line;
}

// One request: resolves to the answer's JSON object (status 2xx), rejects with AccountError.
export function callAccount(origin, method, path, { body, token, timeoutMs = requestTimeoutMs } = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(path, origin);
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const headers = { Accept: "application/json" };
    if (payload !== undefined) Object.assign(headers, { "Content-Type": "application/json", "Content-Length": payload.length });
    if (token !== undefined) headers.Authorization = `Bearer ${token}`;
    const unreachable = (why) => new AccountError("unreachable", `could not reach Vesprin at ${origin}: ${why}`);
    const request = (url.protocol === "https:" ? https : http).request(url, { method, headers, timeout: timeoutMs }, (response) => {
      const chunks = [];
      let length = 0;
      response.on("data", (chunk) => {
        length += chunk.length;
        if (length > maxAnswer) {
          request.destroy();
          reject(new AccountError("answer", `Vesprin at ${origin} gave an answer that is too large`));
        } else {
          chunks.push(chunk);
        }
      });
      response.on("error", () => reject(unreachable("the connection was closed")));
      response.on("end", () => {
        let value = null;
        try {
          value = JSON.parse(Buffer.concat(chunks).toString("utf8"));
        } catch {
          // judged below
        }
        const object = value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
        const status = response.statusCode ?? 0;
        if (status >= 200 && status < 300 && object !== null) resolve(object);
        else if (status >= 400 && status < 500 && object !== null)
          reject(new AccountError("refused", serviceText(object.error, `Vesprin refused the request (${status}).`), status));
        else reject(new AccountError("answer", `Vesprin at ${origin} answered with an error (${status})`, status));
      });
    });
    request.on("timeout", () => request.destroy(Object.assign(new Error("timeout"), { code: "ETIMEDOUT" })));
    request.on("error", (error) => reject(unreachable(networkWords[error.code] ?? error.code ?? error.message)));
    request.end(payload);
  });
}

function controlsOf(value) {
  return value !== null && typeof value === "object" && typeof value.gui === "boolean" && typeof value.screen === "boolean"
    ? { gui: value.gui, screen: value.screen } : null;
}

function computerOf(answer, origin) {
  const c = answer.computer;
  const controls = c !== null && typeof c === "object" ? controlsOf(c.ownerControls) : null;
  if (controls === null || typeof c.id !== "string" || !/^[0-9A-Za-z-]{1,64}$/.test(c.id))
    throw new AccountError("answer", `Vesprin at ${origin} gave an answer this tool does not understand`);
  return { id: c.id, ownerControls: controls };
}

// The account's service behind one seam: the tool and the daemon take it as a parameter.
export const accountService = {
  // Pairs with the code; previous ({computerId, token}) keeps an earlier pairing's Computer.
  // Returns {computerId, token, ownerControls}.
  async pair(origin, code, { name, previous } = {}) {
    const answer = await callAccount(origin, "POST", "/api/mac/pair", { body: { code, name, previous } });
    const computer = computerOf(answer, origin);
    if (typeof answer.token !== "string" || !/^[A-Za-z0-9_-]{1,100}$/.test(answer.token))
      throw new AccountError("answer", `Vesprin at ${origin} gave an answer this tool does not understand`);
    return { computerId: computer.id, token: answer.token, ownerControls: computer.ownerControls };
  },
  // The Computer's owner controls: {computerId, ownerControls}.
  async computer(origin, token) {
    const computer = computerOf(await callAccount(origin, "GET", "/api/mac/computer", { token }), origin);
    return { computerId: computer.id, ownerControls: computer.ownerControls };
  },
  // Removes the Computer from the account.
  async leave(origin, token) {
    await callAccount(origin, "DELETE", "/api/mac/computer", { token });
  },
};
