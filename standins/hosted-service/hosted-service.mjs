// node hosted-service.mjs [--listen ADDR:PORT] [--state DIR] [--public-origin ORIGIN] [--updates DIR]
// The account's web service on loopback. Without --listen it listens on the address the
// hosts file gives "localhost", port 47080, and calls itself http://localhost:47080 (inside the
// simulated Mac that is its own address). The first line of standard output is its origin;
// log lines (compact JSON) follow.
import fs from "node:fs";
import http from "node:http";
import { fileURLToPath } from "node:url";
import { createApp } from "./lib/app.mjs";
import {
  defaultOrigin, defaultPort, hostsFile, localhostAddress, originOf, parseArguments, usageText,
} from "./lib/options.mjs";
import { prepareStateDirectory, Store } from "./lib/store.mjs";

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
if (listen === null) {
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

// Beside the script in the image: usr/lib/macsim/hosted-service/ and, for the feed,
// usr/share/macsim/hosted-service/updates.
const here = (name) => fileURLToPath(new URL(name, import.meta.url));
const updatesDirectory = options.updatesDirectory ?? here("../../../share/macsim/hosted-service/updates");
const assets = {};
for (const [name, type] of [["app.css", "text/css; charset=utf-8"], ["pairing.js", "text/javascript; charset=utf-8"]]) {
  try {
    assets[name] = { type, bytes: fs.readFileSync(here(`./assets/${name}`)) };
  } catch (error) {
    fail(`cannot read the page asset ${name}: ${error.message}`);
  }
}

let app;
const server = http.createServer({ maxHeaderSize: 8192, requestTimeout: 15000, headersTimeout: 10000 }, (req, res) => app(req, res));
server.keepAliveTimeout = 5000;
server.maxHeadersCount = 50;
server.maxConnections = 100;
server.on("clientError", (error, socket) => {
  if (socket.writable) socket.end("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  else socket.destroy();
});
server.on("error", (error) => fail(`cannot listen on ${originOf(listen.host, listen.port)}: ${error.message}`));
server.listen(listen.port, listen.host, () => {
  const listenOrigin = originOf(listen.host, server.address().port);
  const publicOrigin = options.publicOrigin ?? (options.listen === null ? defaultOrigin : listenOrigin);
  app = createApp({ store: opened.store, publicOrigin, listenOrigin, updatesDirectory, assets, log });
  fs.writeSync(1, `${publicOrigin}\n`);
  log("listening", { address: listenOrigin, origin: publicOrigin });
});

for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    log("stopping", { signal });
    server.close();
    process.exit(0);
  });
}
