// The service's command line and where it listens: pure functions of their arguments.
import net from "node:net";

export const defaultPort = 47080;
export const defaultOrigin = "http://localhost:47080";
export const defaultStateDirectory = "/private/var/db/macsim-hosted";
export const hostsFile = "/etc/hosts";

export const usageText =
  "usage: hosted-service [--listen ADDR:PORT | --socket-fd N] [--ready-fd N] [--state DIR] [--public-origin ORIGIN] [--updates DIR]";

// "ADDR:PORT" with a literal IPv4 address or a bracketed IPv6 one and a decimal port (0: any
// free port), or null.
export function parseListen(text) {
  const m = /^(?:\[([0-9A-Fa-f:.]+)\]|([0-9.]+)):([0-9]{1,5})$/.exec(text);
  if (m === null) return null;
  const host = m[1] ?? m[2];
  const port = Number(m[3]);
  if (port > 65535) return null;
  if (m[1] !== undefined ? !net.isIPv6(host) : !net.isIPv4(host)) return null;
  return { host, port };
}

// The address of the hosts file's line that names "localhost" (the simulated Mac maps it to
// an address of its own), or null when no line does.
export function localhostAddress(hostsText) {
  for (const raw of hostsText.split("\n")) {
    const [address, ...names] = raw.replace(/#.*/, "").trim().split(/\s+/);
    if (names.includes("localhost") && net.isIP(address) !== 0) return address;
  }
  return null;
}

export function originOf(host, port) {
  return `http://${net.isIPv6(host) ? `[${host}]` : host}:${port}`;
}

// An http or https origin (scheme, host, optional port, nothing after it) as the URL parser
// writes it, or null.
export function normalizedPublicOrigin(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "") return null;
  if (url.pathname !== "/" || /[?#]/.test(text) || !/^[a-z][a-z0-9+.-]*:\/\/[^/]+\/?$/i.test(text)) return null;
  return url.origin;
}

// {listen (or null), socketFd (a listening socket handed over, or null; without either, where
// the hosts file says), readyFd (where "ready" goes once it serves, or null), stateDirectory, publicOrigin (or null: from where it listens, or the
// default inside the simulated Mac), updatesDirectory (or null)}, or {usage: message}.
export function parseArguments(args) {
  const options = {
    listen: null, socketFd: null, readyFd: null, stateDirectory: defaultStateDirectory, publicOrigin: null, updatesDirectory: null,
  };
  const seen = new Set();
  for (let i = 0; i < args.length; i += 2) {
    const [flag, value] = [args[i], args[i + 1]];
    if (!["--listen", "--socket-fd", "--ready-fd", "--state", "--public-origin", "--updates"].includes(flag))
      return { usage: `unknown argument: ${flag}` };
    if (value === undefined || value === "") return { usage: `${flag} needs a value` };
    if (seen.has(flag)) return { usage: `${flag} given twice` };
    seen.add(flag);
    if (flag === "--listen") {
      options.listen = parseListen(value);
      if (options.listen === null) return { usage: `not an address and port: ${value}` };
    } else if (flag === "--socket-fd" || flag === "--ready-fd") {
      if (!/^[0-9]{1,4}$/.test(value) || Number(value) < 3) return { usage: `not a descriptor number above 2: ${value}` };
      options[flag === "--socket-fd" ? "socketFd" : "readyFd"] = Number(value);
    } else if (flag === "--public-origin") {
      options.publicOrigin = normalizedPublicOrigin(value);
      if (options.publicOrigin === null) return { usage: `not a web origin: ${value}` };
    } else if (flag === "--state") {
      options.stateDirectory = value;
    } else {
      options.updatesDirectory = value;
    }
  }
  if (options.listen !== null && options.socketFd !== null) return { usage: "--listen and --socket-fd exclude each other" };
  if (options.readyFd !== null && options.readyFd === options.socketFd) return { usage: "--ready-fd and --socket-fd name one descriptor" };
  return { options };
}
