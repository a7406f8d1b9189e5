// Local build, imported by the development runtime's loader:
//   bun --eval "<loader>" ostrel-build PROJECT_DIR ENTRYPOINT OUTPUT_DIR local
// Bundles the entry point (TypeScript or JavaScript) into OUTPUT_DIR/actors.mjs
// and prints the project's public actor contract on standard output: one entry
// per actor of the bundle's `actors` export, one RPC method per public method,
// every value typed as any JSON value.
import { existsSync } from "node:fs";
import path from "node:path";
import { loadBundle } from "../host.js";

const SOCKET_HANDLERS = new Set(["onConnect", "onMessage", "onDisconnect"]);
const ANY = { $ref: "#/definitions/Any" };
const ANY_LIST = { $ref: "#/definitions/AnyList" };

// Parameter names, defaults and rest parameters, from the method's source text.
function parameters(fn) {
  const text = Function.prototype.toString.call(fn);
  const open = text.indexOf("(");
  const parts = [];
  let depth = 0;
  let current = "";
  for (const ch of text.slice(open + 1)) {
    if (depth === 0 && ch === ")") break;
    if ("([{".includes(ch)) depth++;
    if (")]}".includes(ch)) depth--;
    if (depth === 0 && ch === ",") {
      parts.push(current);
      current = "";
    } else {
      current += ch;
    }
  }
  if (current.trim()) parts.push(current);
  return parts.map((part, index) => {
    const source = part.trim();
    const rest = source.startsWith("...");
    const name = /^(?:\.\.\.)?([A-Za-z_$][\w$]*)/.exec(source)?.[1] ?? `arg${index}`;
    const optional = !rest && /^[^=]*=/.test(source.replace(/^\.\.\./, ""));
    return { name, optional, rest, type: rest ? ANY_LIST : ANY };
  });
}

function methods(cls) {
  const found = new Map();
  for (let proto = cls.prototype; proto && proto !== Object.prototype; proto = Object.getPrototypeOf(proto)) {
    for (const name of Object.getOwnPropertyNames(proto)) {
      const descriptor = Object.getOwnPropertyDescriptor(proto, name);
      if (found.has(name) || name === "constructor" || name.startsWith("_") || SOCKET_HANDLERS.has(name)) continue;
      if (typeof descriptor.value === "function") found.set(name, descriptor.value);
    }
  }
  return [...found].map(([name, fn]) => ({ name, parameters: parameters(fn), result: { kind: "value", type: ANY } }));
}

function actorContract(name, cls) {
  return {
    actorName: name,
    socket: {
      version: 1,
      actorName: name,
      schema: {
        definitions: { Metadata: {}, Incoming: {}, Outgoing: {}, State: { type: "object", properties: {} } },
      },
      emittable: [],
    },
    rpc: { schema: { definitions: { Any: {}, AnyList: { type: "array" } } }, methods: methods(cls) },
  };
}

async function build(args) {
  if (args.length !== 4) throw new Error("usage: ostrel-build PROJECT_DIR ENTRYPOINT OUTPUT_DIR MODE");
  const [project, entrypoint, output] = args;
  const entry = path.resolve(project, entrypoint);
  if (!existsSync(entry)) throw new Error(`actor entry point ${entry} does not exist`);
  // The inline source map lets stacks, at load here and in the executor, name the project's files and lines.
  const result = await Bun.build({
    entrypoints: [entry],
    outdir: output,
    target: "bun",
    format: "esm",
    naming: "actors.mjs",
    sourcemap: "inline",
    throw: false,
  });
  if (!result.success) throw new BuildFailure(path.resolve(project), result.logs);
  // Standard output carries only the contract: the actor code's own output goes to standard error.
  const log = console.log;
  console.log = console.error;
  let actors;
  try {
    actors = await loadBundle(path.resolve(output, "actors.mjs"));
  } finally {
    console.log = log;
  }
  return { version: 1, actors: Object.entries(actors).map(([name, cls]) => actorContract(name, cls)) };
}

// The bundler's diagnostics, each with its file, line and column, its source
// line and a caret under the column, as a compiler prints them.
class BuildFailure extends Error {
  constructor(project, logs) {
    const errors = logs.filter((log) => log.level === "error");
    super((errors.length ? errors : logs).map((log) => diagnostic(project, log)).join("\n") || "bundling failed");
  }
}

// A file as the developer names it: relative to the project when inside it.
function shown(project, file) {
  const relative = path.relative(project, file);
  return relative && !relative.startsWith("..") && !path.isAbsolute(relative) ? relative : file;
}

function diagnostic(project, log) {
  const where = log.position;
  const text = `${log.level ?? "error"}: ${log.message}`;
  if (!where?.file) return text;
  let out = `${shown(project, where.file)}:${where.line}:${where.column}: ${text}`;
  if (where.lineText) out += `\n${where.lineText}\n${" ".repeat(Math.max(0, where.column - 1))}^`;
  return out;
}

// A failure as standard error shows it: the diagnostics, or the stack of an
// error thrown while the bundle loaded (the project's files named relative to it).
function failureText(project, error) {
  if (error instanceof BuildFailure) return error.message;
  if (error instanceof AggregateError) return error.errors.map((e) => (e?.position ? diagnostic(project, e) : String(e?.message ?? e))).join("\n");
  if (!(error instanceof Error)) return String(error);
  const text = error.stack && error.stack.includes(error.message) ? error.stack : `${error.name}: ${error.message}`;
  return project ? text.replaceAll(project + path.sep, "") : text;
}

const args = process.argv.slice(process.argv.indexOf("ostrel-build") + 1);
try {
  process.stdout.write(JSON.stringify(await build(args), null, 2) + "\n");
} catch (error) {
  const project = args[0] ? path.resolve(args[0]) : "";
  process.stderr.write(`ostrel build: ${failureText(project, error)}\n`);
  process.exit(1);
}
