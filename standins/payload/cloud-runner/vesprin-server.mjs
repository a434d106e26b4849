// Entry point of /usr/local/bin/vesprin-server.
import { defaultPaths } from "./common.mjs";
import { main } from "./tool.mjs";

process.exitCode = await main(process.argv.slice(2), { paths: defaultPaths() });
