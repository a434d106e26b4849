// dscl and id as the daemon runs them, recorded: every record is missing until created, and
// id answers with the uid it runs as.
export function fakeTools() {
  const calls = [];
  const run = async (program, args, options = {}) => {
    calls.push([program, ...args].join(" "));
    if (program === "/usr/bin/dscl" && args[1] === "-read") return { status: 56, output: "", error: "eDSRecordNotFound -14136" };
    if (program === "/usr/bin/id") return { status: 0, output: `${options.uid}\n`, error: "" };
    return { status: 0, output: "", error: "" };
  };
  return { calls, run };
}
