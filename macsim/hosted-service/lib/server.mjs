// The HTTP server around the request handler: bounded headers, time limits on every stage of a
// connection, and a bounded number of connections that no client can fill for everyone else.
import http from "node:http";

export const serverLimits = {
  headerBytes: 8192,
  headers: 50,
  headersMs: 10000,  // from a connection's first byte to the end of a request's headers
  requestMs: 15000,  // the whole request, body included
  keepAliveMs: 5000,  // between requests on one connection
  idleMs: 20000,  // a connection on which nothing moves
  responseMs: 60000,  // the whole answer, however slowly it is read
  checkEveryMs: 1000,  // how often the header and request limits are looked at
  connections: 128,
};

const clientErrors = new Map([
  ["HPE_HEADER_OVERFLOW", "431 Request Header Fields Too Large"],
  ["ERR_HTTP_REQUEST_TIMEOUT", "408 Request Timeout"],
]);

// An http.Server that hands each request to `handler`. When all `connections` are taken, a new
// one takes the place of the connection that has waited longest without a request in progress
// (an idle keep-alive one, or one still sending its headers); only when every connection is
// answering a request is the newcomer turned away, with a 503.
export function createServer(handler, limits = serverLimits) {
  const open = new Map();  // socket -> {busy: requests in progress, since: when it last became idle}
  const server = http.createServer({
    maxHeaderSize: limits.headerBytes,
    headersTimeout: limits.headersMs,
    requestTimeout: limits.requestMs,
    connectionsCheckingInterval: limits.checkEveryMs,
  }, (req, res) => {
    const connection = open.get(req.socket);
    if (connection !== undefined) connection.busy += 1;
    const deadline = setTimeout(() => res.destroy(), limits.responseMs);
    deadline.unref();
    res.once("close", () => {
      clearTimeout(deadline);
      if (connection !== undefined) {
        connection.busy -= 1;
        connection.since = performance.now();
      }
    });
    handler(req, res);
  });
  server.keepAliveTimeout = limits.keepAliveMs;
  server.maxHeadersCount = limits.headers;
  server.timeout = limits.idleMs;

  server.on("connection", (socket) => {
    if (open.size >= limits.connections) {
      let oldest = null;
      for (const [s, c] of open) if (c.busy === 0 && (oldest === null || c.since < open.get(oldest).since)) oldest = s;
      if (oldest === null) {
        socket.end("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        socket.destroySoon();
        return;
      }
      open.delete(oldest);
      oldest.destroy();
    }
    open.set(socket, { busy: 0, since: performance.now() });
    socket.once("close", () => open.delete(socket));
  });
  server.on("clientError", (error, socket) => {
    const status = clientErrors.get(error.code) ?? "400 Bad Request";
    if (socket.writable) socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    else socket.destroy();
  });
  return server;
}
