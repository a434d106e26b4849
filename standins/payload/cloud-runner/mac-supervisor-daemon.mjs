// node mac-supervisor-daemon.mjs daemon CONFIG: the service daemon, started by the supervisor.
import { defaultPaths, log, readJSON } from "./common.mjs";
import { ServiceDaemon, timing } from "./daemon.mjs";

if (process.argv[2] !== "daemon" || process.argv.length !== 4) {
  process.stderr.write("usage: mac-supervisor-daemon.mjs daemon CONFIG\n");
  process.exit(2);
}
const paths = { ...defaultPaths(), config: process.argv[3] };
const daemon = new ServiceDaemon(paths, { bundle: process.env.VESPRIN_SERVER_APP ?? "" });
daemon.start();
const version = readJSON(paths.release)?.version;
log("service_started", { app: daemon.bundle, version: typeof version === "string" ? version : "unknown" });

let running = false;
setInterval(async () => {
  if (running) return;
  running = true;
  try {
    await daemon.tick();
  } catch (error) {
    log("tick_failed", { error: String(error?.message ?? error) });
  } finally {
    running = false;
  }
}, timing.tick);
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    log("service_exiting", { signal });
    process.exit(0);
  });
}
