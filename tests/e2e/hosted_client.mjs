// The person's side of the hosted service inside the simulated Mac, as a browser would use it:
//   node hosted_client.mjs code ORIGIN                     prints a fresh pairing code
//   node hosted_client.mjs controls ORIGIN COMPUTER [gui] [screen]
//                                                          saves the Computer's owner controls
// Exit 0 done, 1 failed (the reason on standard error).
const [command, origin, computer, ...switches] = process.argv.slice(2);

async function page(path) {
  const response = await fetch(new URL(path, origin), { redirect: "manual" });
  if (response.status !== 200) throw new Error(`${path}: status ${response.status}`);
  return response.text();
}

try {
  if (command === "code") {
    const code = /<code id="pairing-code">([^<]*)<\/code>/.exec(await page("/app?settings=vesprin-server"))?.[1];
    if (code === undefined) throw new Error("the pairing page shows no code");
    process.stdout.write(`${code}\n`);
  } else if (command === "controls") {
    const html = await page("/app?settings=computers");
    const token = /<input type="hidden" name="token" value="([^"]*)">/.exec(html)?.[1];
    if (token === undefined || !html.includes(`value="${computer}"`)) throw new Error(`the page does not show Computer ${computer}`);
    const form = new URLSearchParams({ computer, token });
    for (const name of switches) form.set(name, "on");
    const response = await fetch(new URL("/app/computers/controls", origin), {
      method: "POST", body: form, redirect: "manual", headers: { Origin: new URL(origin).origin },
    });
    if (response.status !== 303) throw new Error(`saving the owner controls: status ${response.status}`);
  } else {
    throw new Error("usage: hosted_client.mjs code ORIGIN | controls ORIGIN COMPUTER [gui] [screen]");
  }
} catch (error) {
  process.stderr.write(`hosted_client: ${error.message}\n`);
  process.exit(1);
}
