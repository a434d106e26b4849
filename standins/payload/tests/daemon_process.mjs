// node daemon_process.mjs APP QUEUE: the service daemon as a process of its own over a test
// tree, with fake account tools, so a test can end it the way a restart does (SIGKILL).
// Its log lines go to standard output, one JSON object each.
import { pathsUnder } from "../cloud-runner/common.mjs";
import { ServiceDaemon } from "../cloud-runner/daemon.mjs";
import { fakeTools } from "./fake_tools.mjs";

const [app, queue] = process.argv.slice(2);
const daemon = new ServiceDaemon(pathsUnder(app, queue), {
  run: fakeTools().run,
  logger: (event, fields = {}) => process.stdout.write(JSON.stringify({ event, ...fields }) + "\n"),
});
daemon.start();
setInterval(() => daemon.tick(), 100);
