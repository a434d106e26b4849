// Answers the requests in a test queue the way the helper would, from a table of records.
import fs from "node:fs";
import path from "node:path";

export function answerRequests(queueDirectory, answers) {
  const handled = [];
  for (const name of fs.readdirSync(queueDirectory).sort()) {
    if (!name.startsWith("req-") || !name.endsWith(".json")) continue;
    const file = path.join(queueDirectory, name);
    const request = JSON.parse(fs.readFileSync(file, "utf8"));
    fs.unlinkSync(file);
    if (request.op !== "delete") continue;
    handled.push(request.record);
    const error = answers[request.record];
    const result = error === undefined ? { ok: true } : { error, ok: false };
    fs.writeFileSync(path.join(queueDirectory, `res-${request.id}.json`), JSON.stringify(result) + "\n", { mode: 0o600 });
  }
  return handled;
}
