// The web app's pages, rendered on the server: the Settings › Computers pane of an account,
// with the pairing page and the owner controls. Pure functions from values to HTML text.

export const pairingPagePath = "/app?settings=vesprin-server";
export const computersPagePath = "/app?settings=computers";
export const controlsFormPath = "/app/computers/controls";

export const controlLabels = {
  gui: "Agents can open apps on this Mac",
  screen: "Members can watch and control this screen",
};

export function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// The link that hands the code to Vesprin Server on this Mac.
export function pairingLink(origin, code) {
  return `vesprin-server://pair?origin=${encodeURIComponent(origin)}&code=${encodeURIComponent(code)}`;
}

function timeOfDay(ms) {
  return new Date(ms).toISOString().slice(11, 16);
}

function day(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

function layout(title, body, { script = false } = {}) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHTML(title)} · Vesprin</title>
<link rel="stylesheet" href="/app/assets/app.css">
${script ? '<script src="/app/assets/pairing.js" defer></script>\n' : ""}</head>
<body>
<header class="top"><a class="brand" href="${computersPagePath}">Vesprin</a></header>
<div class="layout">
<nav class="sidebar" aria-label="Settings">
<p class="sidebar-title">Settings</p>
<a href="${computersPagePath}" aria-current="page">Computers</a>
</nav>
<main>
${body}
</main>
</div>
</body>
</html>
`;
}

// The page that hands out one fresh code, with its copy button and pairing link.
export function pairingPage({ origin, code, expiresAt, now }) {
  const minutes = Math.round((expiresAt - now) / 60000);
  return layout("Pair this Mac", `<p class="crumbs">Settings › Computers › Your Macs</p>
<h1>Pair this Mac</h1>
<p class="lead">On the Mac you are pairing, open the pairing link below. On another device, copy the code and paste it into Vesprin Server on the Mac.</p>
<section class="card" aria-labelledby="code-label">
<p class="label" id="code-label">Pairing code</p>
<div class="code-row">
<code id="pairing-code">${escapeHTML(code)}</code>
<button type="button" id="copy-code" data-code="${escapeHTML(code)}">Copy</button>
</div>
<p class="hint" id="copy-status" role="status" aria-live="polite"></p>
<p class="hint">The code works once and expires in ${minutes} minutes, at ${timeOfDay(expiresAt)} UTC.</p>
<p class="actions"><a class="button primary" id="pairing-link" href="${escapeHTML(pairingLink(origin, code))}">Pair this Mac with Vesprin Server</a></p>
</section>
<p class="footer-links"><a href="${pairingPagePath}">Get a new code</a> · <a href="${computersPagePath}">Your Macs</a></p>`, { script: true });
}

function computerCard(computer, formToken) {
  const checkbox = (name) => `<label class="switch"><input type="checkbox" name="${name}" value="on"${computer.ownerControls[name] ? " checked" : ""}> ${escapeHTML(controlLabels[name])}</label>`;
  return `<li class="card computer" id="computer-${escapeHTML(computer.id)}">
<h2>${escapeHTML(computer.name)}</h2>
<p class="hint">Paired on ${day(computer.pairedAt)}</p>
<form method="post" action="${controlsFormPath}">
<input type="hidden" name="computer" value="${escapeHTML(computer.id)}">
<input type="hidden" name="token" value="${escapeHTML(formToken)}">
<fieldset>
<legend>Owner controls</legend>
${checkbox("gui")}
${checkbox("screen")}
</fieldset>
<p class="actions"><button type="submit">Save</button></p>
</form>
</li>`;
}

// Settings › Computers › Your Macs: every paired Mac with its owner controls.
export function computersPage({ computers, formToken, saved = false }) {
  const list = computers.length === 0
    ? '<p class="empty">No Macs are paired with this account yet.</p>'
    : `<ul class="computers">\n${computers.map((c) => computerCard(c, formToken)).join("\n")}\n</ul>`;
  return layout("Your Macs", `<p class="crumbs">Settings › Computers</p>
<h1>Your Macs</h1>
${saved ? '<p class="notice" role="status">Owner controls saved.</p>\n' : ""}<p class="actions"><a class="button primary" href="${pairingPagePath}">${computers.length === 0 ? "Pair this Mac" : "Pair another Mac"}</a></p>
${list}`);
}

export function errorPage(message) {
  return layout(message, `<h1>${escapeHTML(message)}</h1>
<p><a href="${computersPagePath}">Your Macs</a></p>`);
}
