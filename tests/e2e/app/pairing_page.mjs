// The account owner's side of pairing, in headless Chromium: the hosted service's pairing page
// in a person's browser, signed in with the owner's password as a person types it, its code,
// and where its pairing link takes the browser (what a person's browser hands the system to
// open).
//
//   node pairing_page.mjs PAGE_ORIGIN     (the owner's password on the first line of standard input)
//
// Prints one JSON object: {"code": …, "link": …, "navigated": …}. Exit 0, or 1 with the
// reason on standard error.
import fs from "node:fs";

import { Browser, newProfile } from "../browser.mjs";

const [origin] = process.argv.slice(2);
const password = fs.readFileSync(0, "utf8").split("\n")[0];
const profile = newProfile();
const browser = new Browser(profile);
let status = 0;
try {
  // The page sends a person who has not signed in to the sign-in page first.
  await browser.open(`${origin}/app?settings=vesprin-server`);
  if (password === "") throw new Error("no owner password on standard input");
  await browser.click("#password");
  await browser.send("Input.insertText", { text: password });
  await browser.loadAfter(() => browser.click("#sign-in"));
  const page = await browser.evaluate(`({
    code: document.getElementById("pairing-code")?.textContent ?? "",
    link: document.getElementById("pairing-link")?.href ?? "",
  })`);
  if (page.code === "" || page.link === "") throw new Error(`the page shows no pairing code: ${await browser.evaluate("document.title")}`);
  // The link, clicked: the browser's navigation to it is what it hands to the system.
  const navigation = browser.event("Page.frameRequestedNavigation", (p) => p.url.startsWith("vesprin-server:"));
  await browser.click("#pairing-link");
  const { url } = await navigation;
  process.stdout.write(`${JSON.stringify({ code: page.code, link: page.link, navigated: url })}\n`);
} catch (error) {
  process.stderr.write(`pairing_page: ${error.message}\n${Buffer.concat(browser.stderr).toString().split("\n").slice(-10).join("\n")}\n`);
  status = 1;
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
}
process.exit(status);
