// node mac-auto-qualify.mjs run: the isolation check the supervisor runs before each launch.
import { defaultPaths, logLine } from "./common.mjs";
import { runIsolationCheck } from "./qualify.mjs";

if (process.argv[2] !== "run" || process.argv.length !== 3) {
  process.stderr.write("usage: mac-auto-qualify.mjs run\n");
  process.exit(2);
}
const outcome = await runIsolationCheck(defaultPaths());
process.stdout.write(logLine("isolation_check", outcome.ok ? { ok: "true" } : { ok: "false", reason: outcome.reason }));
process.exit(outcome.ok ? 0 : 1);
