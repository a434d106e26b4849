// The account owner's side of pairing in Chromium: the hosted service's pairing page in a
// person's browser, signed in with the owner's password as a person types it, its code, and
// where its pairing link takes the browser (what a person's browser hands the system to open).
//
//   node pairing_page.mjs PAGE_URL [--display DISPLAY [--person] [--shots SIGN_IN PAGE]]
//
// The owner's password is the first line of standard input. Headless by default; with
// --display the browser's window shows on that X display (XAUTHORITY, when set, is the cookie
// for it), and with --shots the screen is photographed there into SIGN_IN once the sign-in page
// shows and into PAGE once the pairing page does. With --person nothing is typed or clicked:
// the person signs in and clicks the link, however long that takes.
//
// Prints one JSON object: {"code": …, "link": …, "navigated": …}. Exit 0, or 1 with the
// reason on standard error.
import fs from "node:fs";
import { spawnSync } from "node:child_process";

import { Browser, newProfile } from "../browser.mjs";

const args = process.argv.slice(2);
const url = args.shift();
let display = null, person = false, shots = null;
while (args.length > 0) {
  const option = args.shift();
  if (option === "--display" && args.length > 0) display = args.shift();
  else if (option === "--person") person = true;
  else if (option === "--shots" && args.length > 1) shots = args.splice(0, 2);
  else {
    process.stderr.write("usage: pairing_page.mjs PAGE_URL [--display DISPLAY [--person] [--shots SIGN_IN PAGE]]\n");
    process.exit(2);
  }
}
const password = fs.readFileSync(0, "utf8").split("\n")[0];
// A person's pace: half an hour for each of their steps.
const wait = person ? 1800 : 15;
const profile = newProfile();
const browser = new Browser(profile, display === null ? {} : { display, position: [700, 60], size: [720, 780] });
let status = 0;

// The screen once the page has drawn itself.
async function shoot(file) {
  if (shots === null) return;
  await browser.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const taken = spawnSync("import", ["-display", display, "-window", "root", file], { stdio: "ignore" });
  if (taken.status !== 0) throw new Error(`no screenshot into ${file}`);
  process.stderr.write(`  screenshot: ${file}\n`);
}
const onPage = (path) => browser.evaluate(`location.pathname === ${JSON.stringify(path)}`);

try {
  // The page sends a person who has not signed in to the sign-in page first.
  await browser.open(url);
  if (!(await onPage("/app/sign-in"))) throw new Error(`not the sign-in page: ${await browser.evaluate("location.href")}`);
  await browser.evaluateUntil("document.activeElement?.id ?? ''", (id) => id === "password");
  await shoot(shots?.[0]);
  if (person) {
    // Signed in once the pairing page shows (a wrong password shows the sign-in page again).
    const end = Date.now() + wait * 1000;
    while (!(await onPage("/app").catch(() => false))) {
      if (Date.now() > end) throw new Error(`nobody signed in within ${wait}s`);
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    await browser.evaluateUntil("document.readyState", (state) => state === "complete");
  } else {
    if (password === "") throw new Error("no owner password on standard input");
    await browser.click("#password");
    await browser.send("Input.insertText", { text: password });
    await browser.loadAfter(() => browser.click("#sign-in"));
  }
  const page = await browser.evaluate(`({
    code: document.getElementById("pairing-code")?.textContent ?? "",
    link: document.getElementById("pairing-link")?.href ?? "",
  })`);
  if (page.code === "" || page.link === "") throw new Error(`the page shows no pairing code: ${await browser.evaluate("document.title")}`);
  await shoot(shots?.[1]);
  // The link, clicked: the browser's navigation to it is what it hands to the system.
  const navigation = browser.event("Page.frameRequestedNavigation", (p) => p.url.startsWith("vesprin-server:"), wait);
  if (!person) await browser.click("#pairing-link");
  const { url: navigated } = await navigation;
  process.stdout.write(`${JSON.stringify({ code: page.code, link: page.link, navigated })}\n`);
} catch (error) {
  process.stderr.write(`pairing_page: ${error.message}\n${Buffer.concat(browser.stderr).toString().split("\n").slice(-10).join("\n")}\n`);
  status = 1;
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(status);
