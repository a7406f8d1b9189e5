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
  const result = await Bun.build({ entrypoints: [entry], outdir: output, target: "bun", format: "esm", naming: "actors.mjs" });
  if (!result.success) throw new Error(result.logs.map(String).join("\n") || "bundling failed");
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

try {
  const args = process.argv.slice(process.argv.indexOf("ostrel-build") + 1);
  process.stdout.write(JSON.stringify(await build(args), null, 2) + "\n");
} catch (error) {
  const details = error instanceof AggregateError ? error.errors.map((e) => `\n  ${e?.message ?? e}`).join("") : "";
  process.stderr.write(`ostrel build: ${error instanceof Error ? error.message : error}${details}\n`);
  process.exit(1);
}
