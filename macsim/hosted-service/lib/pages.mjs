// The web app's pages, rendered on the server: the owner's sign-in, and the Settings ›
// Computers pane of an account with the pairing page, the owner controls and the removal of a
// Mac. Pure functions from values to HTML text.

export const pairingPagePath = "/app?settings=vesprin-server";
export const computersPagePath = "/app?settings=computers";
export const controlsFormPath = "/app/computers/controls";
export const removeFormPath = "/app/computers/remove";
export const signInPath = "/app/sign-in";
export const signOutPath = "/app/sign-out";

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

// The hidden token field of a form.
function tokenField(formToken) {
  return `<input type="hidden" name="token" value="${escapeHTML(formToken)}">`;
}

// signedIn: the session's form token (the header's sign-out form and the sidebar), or null.
function layout(title, body, { script = false, signedIn = null } = {}) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHTML(title)} · Vesprin</title>
<link rel="icon" href="/app/assets/icon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/app/assets/app.css">
${script ? '<script src="/app/assets/pairing.js" defer></script>\n' : ""}</head>
<body>
<header class="top"><a class="brand" href="${computersPagePath}">Vesprin</a>${signedIn === null ? "" : `
<form class="sign-out" method="post" action="${signOutPath}">${tokenField(signedIn)}<button type="submit" id="sign-out">Sign out</button></form>`}</header>
<div class="layout">
${signedIn === null ? "" : `<nav class="sidebar" aria-label="Settings">
<p class="sidebar-title">Settings</p>
<a href="${computersPagePath}" aria-current="page">Computers</a>
</nav>
`}<main>
${body}
</main>
</div>
</body>
</html>
`;
}

// The owner's sign-in: the account's password, posted with the page's token; `next` is where
// a successful sign-in goes. Without a password for the account, nobody can sign in.
export function signInPage({ formToken, next, message = null, passwordSet = true }) {
  const notice = message === null ? "" : `<p class="notice problem" role="alert">${escapeHTML(message)}</p>\n`;
  const form = passwordSet ? `<form class="card sign-in" method="post" action="${signInPath}">
${tokenField(formToken)}
<input type="hidden" name="next" value="${escapeHTML(next)}">
<label class="label" for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password" required autofocus>
<p class="actions"><button type="submit" class="primary" id="sign-in">Sign in</button></p>
</form>` : `<p class="card">This account has no password yet, so nobody can sign in. Its password is given when the simulated Mac is made (macsim create --owner-password-file FILE).</p>`;
  return layout("Sign in", `<h1>Sign in to Vesprin</h1>
<p class="lead">Sign in with your account’s password to pair Macs and to choose what agents and members may do on them.</p>
${notice}${form}`);
}

// The page that hands out one fresh code, with its copy button and pairing link.
export function pairingPage({ origin, code, expiresAt, now, formToken }) {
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
<p class="footer-links"><a href="${pairingPagePath}">Get a new code</a> · <a href="${computersPagePath}">Your Macs</a></p>`,
  { script: true, signedIn: formToken });
}

function computerCard(computer, formToken) {
  const checkbox = (name) => `<label class="switch"><input type="checkbox" name="${name}" value="on"${computer.ownerControls[name] ? " checked" : ""}> ${escapeHTML(controlLabels[name])}</label>`;
  return `<li class="card computer" id="computer-${escapeHTML(computer.id)}">
<h2>${escapeHTML(computer.name)}</h2>
<p class="hint">Paired on ${day(computer.pairedAt)}</p>
<form method="post" action="${controlsFormPath}">
<input type="hidden" name="computer" value="${escapeHTML(computer.id)}">
${tokenField(formToken)}
<fieldset>
<legend>Owner controls</legend>
${checkbox("gui")}
${checkbox("screen")}
</fieldset>
<p class="actions"><button type="submit">Save</button> <a class="button" href="${escapeHTML(removalPagePath(computer.id))}">Remove…</a></p>
</form>
</li>`;
}

// The page that asks before a Mac leaves the account.
export function removalPagePath(id) {
  return `${computersPagePath}&remove=${encodeURIComponent(id)}`;
}

const notices = {
  saved: "Owner controls saved.",
  removed: "The Mac was removed from this account.",
};

// Settings › Computers › Your Macs: every paired Mac with its owner controls. notice: a key of
// notices, or null.
export function computersPage({ computers, formToken, notice = null }) {
  const list = computers.length === 0
    ? '<p class="empty">No Macs are paired with this account yet.</p>'
    : `<ul class="computers">\n${computers.map((c) => computerCard(c, formToken)).join("\n")}\n</ul>`;
  const shown = notice !== null && Object.hasOwn(notices, notice) ? `<p class="notice" role="status">${notices[notice]}</p>\n` : "";
  return layout("Your Macs", `<p class="crumbs">Settings › Computers</p>
<h1>Your Macs</h1>
${shown}<p class="actions"><a class="button primary" href="${pairingPagePath}">${computers.length === 0 ? "Pair this Mac" : "Pair another Mac"}</a></p>
${list}`, { signedIn: formToken });
}

// Asks whether the Mac should leave the account.
export function removalPage({ computer, formToken }) {
  return layout(`Remove ${computer.name}`, `<p class="crumbs">Settings › Computers › Your Macs</p>
<h1>Remove “${escapeHTML(computer.name)}” from this account?</h1>
<p class="lead">This Mac will run nothing more for the account. To bring it back, pair it again with a new code.</p>
<form class="card" method="post" action="${removeFormPath}">
<input type="hidden" name="computer" value="${escapeHTML(computer.id)}">
${tokenField(formToken)}
<p class="hint">Paired on ${day(computer.pairedAt)}</p>
<p class="actions"><button type="submit" class="danger" id="remove-computer">Remove Mac</button> <a class="button" href="${computersPagePath}">Cancel</a></p>
</form>`, { signedIn: formToken });
}

// signedIn: as for layout.
export function errorPage(message, signedIn = null) {
  return layout(message, `<h1>${escapeHTML(message)}</h1>
<p><a href="${computersPagePath}">Your Macs</a></p>`, { signedIn });
}
