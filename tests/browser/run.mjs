// Runs the browser tests with Node's test runner, or reports them as not run
// (exit 77, which CTest counts as skipped) with the reason when the machine
// lacks what they need: Debian's chromium, playwright-core in the project's
// tools directory, and bun for the TypeScript example.
//
//   node tests/browser/run.mjs [TEST FILE...]
//
// Environment: OSTREL_CHROMIUM (default /usr/bin/chromium),
// OSTREL_BROWSER_ARTIFACTS (where a failing test leaves its screenshots).
import { spawnSync } from "node:child_process";
import { accessSync, constants, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromiumPath, findBun, loadPlaywright, ROOT } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const SKIPPED = 77;

function missing() {
  const chromium = chromiumPath();
  try {
    accessSync(chromium, constants.X_OK);
  } catch {
    return `${chromium} is not installed (scripts/setup installs Debian's chromium; OSTREL_CHROMIUM names another)`;
  }
  try {
    loadPlaywright();
  } catch (e) {
    return `playwright-core is not installed in ${path.join(ROOT, ".tools")} (scripts/setup installs it): ${e.message}`;
  }
  if (!findBun()) return "bun is not installed (scripts/setup installs it into .tools/)";
  for (const needed of ["scripts/dev", "examples/counter-chat/src/actors.ts"]) {
    try {
      accessSync(path.join(ROOT, needed), constants.R_OK);
    } catch {
      return `${needed} is missing from this tree`;
    }
  }
  return null;
}

const reason = missing();
if (reason) {
  console.log(`browser tests not run: ${reason}`);
  process.exit(SKIPPED);
}

const files = process.argv.slice(2).length
  ? process.argv.slice(2)
  : readdirSync(here).filter((f) => f.endsWith(".test.mjs")).map((f) => path.join(here, f));
const run = spawnSync(process.execPath, ["--test", "--test-reporter=spec", "--test-concurrency=1", ...files], {
  stdio: "inherit",
  env: process.env,
});
if (run.error) {
  console.error(`browser tests: could not start node: ${run.error.message}`);
  process.exit(1);
}
// A runner killed by a signal is a failure, never a skip.
process.exit(run.status === SKIPPED ? 1 : (run.status ?? 1));
