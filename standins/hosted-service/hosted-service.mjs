// node hosted-service.mjs [--listen ADDR:PORT | --socket-fd N] [--ready-fd N] [--state DIR] [--public-origin ORIGIN] [--updates DIR]
// The account's web service on loopback. With --socket-fd it serves the listening socket it
// was handed (as `macsim start` hands it the sandbox's address, port 47080, bound before
// anything else runs); without either it listens on the address the hosts file gives
// "localhost", port 47080. Both call themselves http://localhost:47080 (inside the simulated Mac
// that is its own address). The first line of standard output is its origin; log lines
// (compact JSON) follow. With --ready-fd it writes "ready" and a line feed there once it
// serves, and closes it (`macsim start` waits for that).
import fs from "node:fs";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { createApp } from "./lib/app.mjs";
import {
  defaultOrigin, defaultPort, hostsFile, localhostAddress, originOf, parseArguments, usageText,
} from "./lib/options.mjs";
import { createServer } from "./lib/server.mjs";
import { prepareStateDirectory, readOwnerPassword, Store } from "./lib/store.mjs";

function fail(message, status = 1) {
  process.stderr.write(`hosted-service: ${message}\n`);
  process.exit(status);
}

function log(event, fields = {}) {
  try {
    fs.writeSync(1, JSON.stringify({ event, ...fields, time: new Date().toISOString().replace(/\.\d{3}Z$/, "Z") }) + "\n");
  } catch {
    // a closed log loses the line
  }
}

const parsed = parseArguments(process.argv.slice(2));
if (parsed.usage !== undefined) fail(`${parsed.usage}\n${usageText}`, 2);
const options = parsed.options;

let listen = options.listen;
if (listen === null && options.socketFd === null) {
  let hosts;
  try {
    hosts = fs.readFileSync(hostsFile, "utf8");
  } catch (error) {
    fail(`cannot read ${hostsFile}: ${error.message}`);
  }
  const address = localhostAddress(hosts);
  if (address === null) fail(`${hostsFile} has no line for localhost`);
  listen = { host: address, port: defaultPort };
}

const problem = prepareStateDirectory(options.stateDirectory);
if (problem !== null) fail(problem);
const opened = Store.open(options.stateDirectory);
if (opened.error !== undefined) fail(opened.error);
const password = readOwnerPassword(options.stateDirectory);
if (password.error !== undefined) fail(password.error);

// Beside the script in the image: usr/lib/macsim/hosted-service/ and, for the feed,
// usr/share/macsim/hosted-service/updates.
const here = (name) => fileURLToPath(new URL(name, import.meta.url));
const updatesDirectory = options.updatesDirectory ?? here("../../../share/macsim/hosted-service/updates");
const assets = {};
for (const [name, type] of [
  ["app.css", "text/css; charset=utf-8"], ["pairing.js", "text/javascript; charset=utf-8"], ["icon.svg", "image/svg+xml"],
]) {
  try {
    assets[name] = { type, bytes: fs.readFileSync(here(`./assets/${name}`)) };
  } catch (error) {
    fail(`cannot read the page asset ${name}: ${error.message}`);
  }
}

let app;
const server = createServer((req, res) => app(req, res));
const where = options.socketFd !== null ? `descriptor ${options.socketFd}` : originOf(listen.host, listen.port);
server.on("error", (error) => fail(`cannot listen on ${where}: ${error.message}`));
const listening = () => {
  const address = server.address();
  if (address === null || typeof address !== "object" || net.isIP(address.address) === 0)
    fail(`${where} is not a listening TCP socket`);
  const listenOrigin = originOf(address.address, address.port);
  const publicOrigin = options.publicOrigin ?? (options.listen === null ? defaultOrigin : listenOrigin);
  app = createApp({ store: opened.store, publicOrigin, listenOrigin, updatesDirectory, assets, ownerPassword: password.hash ?? null, log });
  fs.writeSync(1, `${publicOrigin}\n`);
  log("listening", { address: listenOrigin, origin: publicOrigin, signIn: password.hash !== undefined });
  if (options.readyFd !== null) {
    try {
      fs.writeSync(options.readyFd, "ready\n");
      fs.closeSync(options.readyFd);
    } catch (error) {
      fail(`cannot say it is ready on descriptor ${options.readyFd}: ${error.message}`);
    }
  }
};
if (options.socketFd !== null) server.listen({ fd: options.socketFd }, listening);
else server.listen(listen.port, listen.host, listening);

for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    log("stopping", { signal });
    server.close();
    process.exit(0);
  });
}
