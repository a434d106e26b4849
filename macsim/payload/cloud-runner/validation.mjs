// What the command-line tool accepts: its arguments, web origins and pairing codes.

const localHosts = new Set(["127.0.0.1", "localhost", "::1"]);

// A web origin in normalized form, or null: https, or http to a local host; no user, path,
// query or fragment; lower-case host, IPv6 in brackets; a given port kept in decimal.
export function normalizedOrigin(text) {
  if (typeof text !== "string") return null;
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/(\[[^\]/?#@]*\]|[^/?#@:[\]]*)(?::([0-9]+))?\/?$/.exec(text.trim());
  if (m === null) return null;
  const scheme = m[1].toLowerCase();
  let host = m[2].toLowerCase();
  if (host.startsWith("[")) host = host.slice(1, -1);
  if (host === "") return null;
  if (!(scheme === "https" || (scheme === "http" && localHosts.has(host)))) return null;
  if (!/^[a-z0-9.:-]+$/.test(host)) return null;
  if (host.includes(":")) host = `[${host}]`;
  let origin = `${scheme}://${host}`;
  if (m[3] !== undefined) {
    const port = Number(m[3]);
    if (port > 65535) return null;
    origin += `:${port}`;
  }
  return origin;
}

export const codePattern = /^vsp_mac_pair_[A-Za-z0-9_-]{43}$/;

// The pairing code with surrounding white space removed, or null.
export function validCode(text) {
  if (typeof text !== "string") return null;
  const code = text.trim();
  return codePattern.test(code) ? code : null;
}

export const usageText =
  "usage: vesprin-server pair --origin ORIGIN (code on standard input) | pause | resume | qualify | uninstall [--force] --keep-app";

// The tool's command line: {command, origin} for pair, {command, force} for uninstall,
// {command} otherwise, or {usage: message} for anything else. The pairing code is never an
// argument, so any extra word is refused rather than guessed at.
export function parseArguments(args) {
  const [command, ...rest] = args;
  switch (command) {
    case "pair":
      if (rest.length === 2 && rest[0] === "--origin") return { command, origin: rest[1] };
      if (rest.length > 2 && rest[0] === "--origin")
        return { usage: "pair takes no further arguments: give the pairing code on standard input" };
      return { usage: "pair needs --origin ORIGIN" };
    case "pause":
    case "resume":
    case "qualify":
      if (rest.length === 0) return { command };
      return { usage: `${command} takes no arguments` };
    case "uninstall": {
      const flags = new Set(rest);
      const known = rest.every((word) => word === "--force" || word === "--keep-app");
      if (!known || flags.size !== rest.length) return { usage: "uninstall takes [--force] --keep-app" };
      if (!flags.has("--keep-app"))
        return { usage: "uninstall needs --keep-app: the application removes its own bundle" };
      return { command, force: flags.has("--force") };
    }
    default:
      return { usage: command === undefined ? "no command given" : `unknown command: ${command}` };
  }
}
