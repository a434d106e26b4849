// node session-holder.mjs SESSIONS HOLD: the process the hold file names while sessions run.
// It lives as long as any session recorded in SESSIONS does, so the hold lasts until the last
// session ends even when the daemon that started them is gone: a supervisor that starts after
// a daemon restart waits for every running session, not only for the newest one.
import { readTrusted } from "./common.mjs";
import { liveSessions, readSessionState } from "./sessions.mjs";

export const pollInterval = 250;

const [sessionsFile, holdFile] = process.argv.slice(2);
if (sessionsFile === undefined || holdFile === undefined || process.argv.length !== 4) {
  process.stderr.write("usage: session-holder.mjs SESSIONS HOLD\n");
  process.exit(2);
}

// Once the hold has named this process, a hold that names another (or none) means the daemon
// has replaced or released it: this holder is no longer needed.
let named = false;
function check() {
  const hold = readTrusted(holdFile, { requireRoot: false, maxSize: 64 });
  const namesThis = hold !== null && hold.trim() === String(process.pid);
  named ||= namesThis;
  if (liveSessions(readSessionState({ sessionState: sessionsFile })).length === 0 || (named && !namesThis))
    process.exit(0);
}
setInterval(check, pollInterval);
check();
