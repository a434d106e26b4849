// The person's side of the hosted service, as a browser would use it: signs in through the
// sign-in page with the account owner's password (the first line of standard input, never an
// argument), then
//   node hosted_client.mjs code ORIGIN                     prints a fresh pairing code
//   node hosted_client.mjs controls ORIGIN COMPUTER [gui] [screen]
//                                                          saves the Computer's owner controls
// Exit 0 done, 1 failed (the reason on standard error).
import fs from "node:fs";

const [command, origin, computer, ...switches] = process.argv.slice(2);
let cookie = "";

async function get(path) {
  const response = await fetch(new URL(path, origin), { redirect: "manual", headers: cookie === "" ? {} : { Cookie: cookie } });
  if (response.status !== 200) throw new Error(`${path}: status ${response.status}`);
  return response.text();
}

// A form of the page, posted from it.
function post(path, fields) {
  return fetch(new URL(path, origin), {
    method: "POST", body: new URLSearchParams(fields), redirect: "manual",
    headers: { Origin: new URL(origin).origin, ...(cookie === "" ? {} : { Cookie: cookie }) },
  });
}

const formToken = (html) => /<input type="hidden" name="token" value="([^"]*)">/.exec(html)?.[1];

async function signIn() {
  const password = fs.readFileSync(0, "utf8").split("\n")[0].replace(/\r$/, "");
  if (password === "") throw new Error("no password on standard input");
  const token = formToken(await get("/app/sign-in"));
  if (token === undefined) throw new Error("the sign-in page has no form");
  const response = await post("/app/sign-in", { token, password });
  const session = /^vesprin_session=[^;]*/.exec(response.headers.get("set-cookie") ?? "")?.[0];
  if (response.status !== 303 || session === undefined) throw new Error(`signing in: status ${response.status}`);
  cookie = session;
}

try {
  if (command !== "code" && command !== "controls")
    throw new Error("usage: hosted_client.mjs code ORIGIN | controls ORIGIN COMPUTER [gui] [screen] (the password on standard input)");
  await signIn();
  if (command === "code") {
    const code = /<code id="pairing-code">([^<]*)<\/code>/.exec(await get("/app?settings=vesprin-server"))?.[1];
    if (code === undefined) throw new Error("the pairing page shows no code");
    process.stdout.write(`${code}\n`);
  } else {
    const html = await get("/app?settings=computers");
    const token = formToken(html);
    if (token === undefined || !html.includes(`value="${computer}"`)) throw new Error(`the page does not show Computer ${computer}`);
    const fields = { computer, token };
    for (const name of switches) fields[name] = "on";
    const response = await post("/app/computers/controls", fields);
    if (response.status !== 303) throw new Error(`saving the owner controls: status ${response.status}`);
  }
} catch (error) {
  process.stderr.write(`hosted_client: ${error.message}\n`);
  process.exit(1);
}
