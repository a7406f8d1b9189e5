// Shared by the browser tests: the project's tools, the local runtime
// started through `scripts/dev` on a temporary copy of an example, headless
// chromium driven by playwright-core, and screenshots kept when a step fails.
//
// Every wait is bounded only so that a hang fails the test instead of
// stalling CI; none is a timing margin.
import { spawn } from "node:child_process";
import { accessSync, constants, cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const HANG_MS = 60_000;

export function chromiumPath() {
  return process.env.OSTREL_CHROMIUM || "/usr/bin/chromium";
}

export function loadPlaywright() {
  return createRequire(path.join(ROOT, ".tools", "package.json"))("playwright-core");
}

export function findBun() {
  const local = path.join(ROOT, ".tools", "node_modules", ".bin", "bun");
  try {
    accessSync(local, constants.X_OK);
    return local;
  } catch {}
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    try {
      accessSync(path.join(dir, "bun"), constants.X_OK);
      return path.join(dir, "bun");
    } catch {}
  }
  return null;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// `promise`, or a failure with `message` after `bound`; the timer never
// outlives the race (the test runner waits for pending timers).
export async function bounded(promise, bound, message) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message())), bound);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls `probe` until it returns a value other than undefined/false; fails
// after `bound` with `what` in the message.
export async function eventually(what, probe, bound = HANG_MS) {
  const deadline = Date.now() + bound;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`gave up waiting for ${what} after ${bound} ms${last ? `: ${last.message}` : ""}`);
    }
    await sleep(50);
  }
}

// Chromium's command line: headless, no sandbox only as root (the sandbox
// cannot start there), and nothing that reaches out to the network or
// writes outside the fresh profile.
export function chromiumArguments(profile) {
  const args = ["--headless"];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  args.push(
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${profile}`,
  );
  return args;
}

// A chromium of its own with a fresh profile; `close()` removes the
// profile. The tests open their own contexts with `browser.newContext()`.
export async function launchBrowser() {
  const { chromium } = loadPlaywright();
  const profile = mkdtempSync(path.join(os.tmpdir(), "ostrel-chromium-"));
  const args = chromiumArguments(profile);
  // playwright-core writes --headless and --no-sandbox itself (from these
  // two options) and the profile from its first argument.
  let persistent;
  try {
    persistent = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath(),
      headless: true,
      chromiumSandbox: !args.includes("--no-sandbox"),
      args: args.filter((a) => a !== "--headless" && a !== "--no-sandbox" && !a.startsWith("--user-data-dir=")),
      timeout: HANG_MS,
    });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  return {
    browser: persistent.browser(),
    async close() {
      await persistent.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The local runtime: `scripts/dev` on a temporary copy of an example,
// exactly as a user runs it, with only a free port and a ready descriptor
// added. Output is collected so that tests can wait for its lines.
export class DevServer {
  static async start({ example, env = {} }) {
    const work = mkdtempSync(path.join(os.tmpdir(), "ostrel-browser-"));
    const project = path.join(work, "project");
    cpSync(path.join(ROOT, "examples", example), project, { recursive: true });
    const server = new DevServer(work, project);
    server.child = spawn(
      path.join(ROOT, "scripts", "dev"),
      ["--project", project, "--port", "0", "--ready-fd", "3", "--data-dir", path.join(work, "data")],
      { cwd: ROOT, env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe", "pipe"] },
    );
    server.child.stdout.on("data", (d) => (server.output += d));
    server.child.stderr.on("data", (d) => (server.output += d));
    server.exited = new Promise((resolve) => server.child.on("exit", (code, signal) => resolve({ code, signal })));
    let ready = "";
    const descriptor = new Promise((resolve) => {
      server.child.stdio[3].on("data", (d) => (ready += d));
      server.child.stdio[3].on("end", () => resolve(ready));
      server.child.stdio[3].on("error", () => resolve(ready));
    });
    // The first start may build the release binary; the bound only catches
    // a hang.
    let text;
    try {
      text = await bounded(
        Promise.race([
          descriptor,
          server.exited.then(({ code, signal }) => {
            throw new Error(`scripts/dev exited (${code ?? signal}) before it was ready:\n${server.output}`);
          }),
        ]),
        15 * 60_000,
        () => `scripts/dev was not ready after 15 minutes:\n${server.output}`,
      );
    } catch (e) {
      await server.stop();
      throw e;
    }
    try {
      const parsed = JSON.parse(text);
      server.url = parsed.controlPlaneUrl.replace(/\/$/, "");
      server.projectId = parsed.projectId;
    } catch (e) {
      await server.stop();
      throw new Error(`unreadable ready descriptor ${JSON.stringify(text)}: ${e.message}\n${server.output}`);
    }
    return server;
  }

  constructor(work, project) {
    this.work = work;
    this.project = project;
    this.output = "";
  }

  actorUrl(name, id, action) {
    return `${this.url}/v1/projects/${this.projectId}/actors/${name}/${id}/${action}`;
  }

  observeUrl(page, query = "") {
    return `${this.url}/v1/projects/${this.projectId}/observe/${page}${query ? `?${query}` : ""}`;
  }

  async post(url, body) {
    const response = await fetch(url, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(HANG_MS),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`POST ${url} answered ${response.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async get(url) {
    const response = await fetch(url, { signal: AbortSignal.timeout(HANG_MS) });
    const text = await response.text();
    if (!response.ok) throw new Error(`GET ${url} answered ${response.status}: ${text}`);
    return JSON.parse(text);
  }

  // Waits for `text` in the output written after `from` (an offset taken
  // from `mark()` before the action that causes it).
  mark() {
    return this.output.length;
  }

  async waitForOutput(text, from = 0) {
    return eventually(`"${text}" in the output of scripts/dev`, () => this.output.indexOf(text, from) >= 0);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      const stopped = await bounded(this.exited, HANG_MS, () => "").catch(() => null);
      if (!stopped) this.child.kill("SIGKILL");
      await this.exited;
    }
    rmSync(this.work, { recursive: true, force: true });
  }
}

// Runs `body`; when it throws, saves a screenshot of every page given by
// `pages()` under OSTREL_BROWSER_ARTIFACTS (or the system's temporary
// directory) and rethrows with their paths. Nothing is kept on success.
export async function withScreenshotsOnFailure(name, pages, body) {
  try {
    return await body();
  } catch (error) {
    const dir = process.env.OSTREL_BROWSER_ARTIFACTS || path.join(os.tmpdir(), "ostrel-browser-failures");
    mkdirSync(dir, { recursive: true });
    const saved = [];
    for (const [label, page] of Object.entries(pages())) {
      if (!page || page.isClosed()) continue;
      const file = path.join(dir, `${name.replace(/[^A-Za-z0-9_-]+/g, "-")}-${label}.png`);
      try {
        await page.screenshot({ path: file, timeout: 5_000 });
        saved.push(file);
      } catch {}
    }
    if (saved.length) error.message += `\nscreenshots: ${saved.join(", ")}`;
    throw error;
  }
}
