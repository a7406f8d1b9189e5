// The executor for bun: `runActorHost` loads the bundle named by
// OSTREL_ENTRYPOINT and attaches; `runGenericHost` reports itself warm, waits
// for one load message and then attaches. Both speak the executor protocol
// over OSTREL_EXECUTOR_SOCKET, one JSON message per line, on bun's own
// sockets (no stream layer between a line and its system call). What the
// socket does not take at once waits in order for it to drain, so reading
// goes on while a write waits for the host.
import { Database } from "bun:sqlite";

export const PROTOCOL = 24;
const MAX_RESIDENT = 32; // the host refuses longer residency reports
const RESIDENCY_INTERVAL_MS = 1000; // the host treats a report 5 s old as absent
const FIELDS_TABLE =
  "CREATE TABLE IF NOT EXISTS __pelto_fields " +
  "(name TEXT PRIMARY KEY, value TEXT NOT NULL CHECK(json_valid(value)))";
const COMPLETIONS = {
  commit_sqlite: "sqlite_committed",
  get_connections: "socket_connections",
  socket_effects: "socket_effects_published",
};

export function runActorHost() {
  return run(false);
}

export function runGenericHost() {
  return run(true);
}

function log(text) {
  process.stderr.write(`ostrel executor: ${text}\n`);
}

class Failure extends Error {
  constructor(code, message, trace = undefined) {
    super(`${code}: ${message}`);
    this.code = code;
    this.detail = message;
    this.trace = trace; // the actor code's own stack, sent with the reply for the host's log
  }
}

function describe(error) {
  return error instanceof Error ? `${error.name}: ${error.message}` : String(error);
}

async function run(generic) {
  const path = process.env.OSTREL_EXECUTOR_SOCKET;
  if (!path) {
    log("OSTREL_EXECUTOR_SOCKET is not set");
    process.exit(2);
  }
  // An actor's unawaited promise that fails must not end the executor.
  process.on("unhandledRejection", (error) => log(`unhandled rejection in actor code: ${describe(error)}`));
  const executor = new Executor();
  try {
    await executor.connect(path);
    let entrypoint;
    if (generic) {
      entrypoint = await executor.warm();
    } else {
      entrypoint = process.env.OSTREL_ENTRYPOINT;
      if (!entrypoint) throw new Error("OSTREL_ENTRYPOINT is not set");
      Object.assign(process.env, JSON.parse(process.env.OSTREL_CUSTOMER_ENV || "{}"));
    }
    await executor.attach(entrypoint);
  } catch (error) {
    log(`cannot load actor code: ${describe(error)}`);
    process.exit(1);
  }
}

export async function loadBundle(entrypoint) {
  const module = await import(entrypoint);
  const actors = module.actors;
  if (!actors || typeof actors !== "object" || Object.keys(actors).length === 0) {
    throw new Error(`actor bundle ${entrypoint} exports no \`actors\` object`);
  }
  for (const [name, cls] of Object.entries(actors)) {
    if (!name || typeof cls !== "function") {
      throw new Error(`actor bundle ${entrypoint}: entry ${name} is not a class`);
    }
  }
  return actors;
}

class Executor {
  constructor() {
    this.unsent = []; // bytes the socket has not taken yet, in order
    this.partial = []; // the chunks of a line whose end has not come yet
    this.partialLength = 0;
    this.onLine = null; // the start-up's one-line wait, then null
    this.early = []; // messages that arrived before the attach line went out
    this.started = false;
    this.attached = false;
    this.attachedWaiters = [];
    this.actorClasses = {};
    this.residents = new Map(); // key id -> resident, in the order they became resident
    this.locks = new Map(); // key id -> tail of that actor's chain of calls
    this.sequences = new Map(); // key id -> last snapshot sequence handed out
    this.waiting = new Map(); // "completion type/message id" -> resolver
  }

  async connect(path) {
    this.socket = await Bun.connect({
      unix: path,
      socket: {
        data: (socket, chunk) => this.receive(chunk),
        drain: () => this.drain(),
        end: () => process.exit(0),
        close: () => process.exit(0),
        error: (socket, error) => {
          log(`connection to the host failed: ${describe(error)}`);
          process.exit(1);
        },
      },
    });
  }

  send(message) {
    this.write(JSON.stringify(message) + "\n");
  }

  // Writes one line, or queues it (or its rest) behind the lines that wait.
  write(line) {
    if (this.unsent.length) {
      this.unsent.push(Buffer.from(line));
      return;
    }
    const written = this.socket.write(line);
    if (written < 0) process.exit(0); // the host has gone
    // Fewer bytes than characters went out: some are left. Otherwise all
    // went unless the line's UTF-8 form is longer still.
    if (written >= line.length && written === Buffer.byteLength(line)) return;
    this.unsent.push(Buffer.from(line).subarray(written));
  }

  // The socket takes more: what waits goes out in order.
  drain() {
    while (this.unsent.length) {
      const bytes = this.unsent[0];
      const written = this.socket.write(bytes);
      if (written < 0) process.exit(0);
      if (written < bytes.length) {
        this.unsent[0] = bytes.subarray(written);
        return;
      }
      this.unsent.shift();
    }
  }

  // Lines are split where they end: only the bytes of each new chunk are
  // searched, and the chunks of a line that spans several are joined once,
  // when its end arrives.
  receive(chunk) {
    let start = 0;
    let end;
    while ((end = chunk.indexOf(0x0a, start)) >= 0) {
      let line;
      if (this.partial.length) {
        this.partial.push(chunk.subarray(start, end));
        line = Buffer.concat(this.partial, this.partialLength + end - start).toString("utf8");
        this.partial = [];
        this.partialLength = 0;
      } else {
        line = chunk.toString("utf8", start, end);
      }
      start = end + 1;
      this.take(line);
    }
    if (start < chunk.length) {
      this.partial.push(start ? chunk.subarray(start) : chunk);
      this.partialLength += chunk.length - start;
    }
  }

  take(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch (error) {
      log(`host sent a line that is not JSON: ${describe(error)}`);
      process.exit(1);
    }
    if (this.onLine) {
      const deliver = this.onLine;
      this.onLine = null;
      deliver(message);
    } else if (!this.started) {
      this.early.push(message);
    } else {
      this.handle(message);
    }
  }

  async warm() {
    const load = new Promise((resolve) => (this.onLine = resolve));
    this.send({ type: "warm", protocol: PROTOCOL });
    const message = await load;
    if (!message || message.type !== "load") throw new Error("expected a load message after warm");
    Object.assign(process.env, message.environment ?? {});
    return message.entrypoint;
  }

  async attach(entrypoint) {
    this.actorClasses = await loadBundle(entrypoint);
    this.send({ type: "attach", protocol: PROTOCOL, actor_names: Object.keys(this.actorClasses).sort() });
    this.started = true;
    this.early.splice(0).forEach((message) => this.handle(message));
  }

  handle(message) {
    switch (message?.type) {
      case "command":
        this.runCommand(message);
        break;
      case "attached":
        if (!this.attached) {
          this.attached = true;
          this.attachedWaiters.splice(0).forEach((resolve) => resolve());
          this.reportResidency();
          setInterval(() => this.reportResidency(), RESIDENCY_INTERVAL_MS);
        }
        break;
      case "sqlite_committed":
      case "socket_connections":
      case "socket_effects_published": {
        const id = `${message.type}/${message.message_id}`;
        const resolve = this.waiting.get(id);
        if (!resolve) {
          log(`unexpected ${message.type} for message ${message.message_id}`);
          break;
        }
        this.waiting.delete(id);
        resolve(message);
        break;
      }
      default:
        log(`ignoring host message of type ${message?.type}`);
    }
  }

  // A request to the host on behalf of a running command.
  request(type, messageId, fields) {
    return new Promise((resolve) => {
      this.waiting.set(`${COMPLETIONS[type]}/${messageId}`, resolve);
      this.send({ type, message_id: messageId, ...fields });
    });
  }

  async callService(call, type, fields) {
    call.servicesUsed = true;
    // One request of each kind at a time per command, whatever the actor awaits.
    const answer = await (call.services = call.services.then(() => this.request(type, call.messageId, fields)));
    if ("error" in answer) throw new Error(`${type} failed: ${answer.error}`);
    return answer;
  }

  whenAttached() {
    return this.attached ? Promise.resolve() : new Promise((resolve) => this.attachedWaiters.push(resolve));
  }

  reportResidency() {
    if (this.attached) this.send({ type: "residency", actors: [...this.residents.values()].map((r) => r.key) });
  }

  makeResident(key, id, cls, sqlite) {
    const resident = new Resident(key, id, cls, sqlite?.path, sqlite?.txid ?? 0, this);
    this.residents.get(id)?.close();
    this.residents.delete(id);
    this.residents.set(id, resident);
    // Beyond the limit, drop the least recently used idle actors.
    const idle = [...this.residents].filter(([other]) => other !== id && !this.locks.has(other));
    idle.sort(([, a], [, b]) => a.used - b.used);
    for (const [other, stale] of idle.slice(0, Math.max(0, this.residents.size - MAX_RESIDENT))) {
      stale.close();
      this.residents.delete(other);
    }
    this.reportResidency();
    return resident;
  }

  dropResident(id) {
    const resident = this.residents.get(id);
    if (!resident) return;
    resident.close();
    this.residents.delete(id);
    this.reportResidency();
  }

  resident(id) {
    const resident = this.residents.get(id);
    if (resident) resident.used = performance.now();
    return resident;
  }

  // Calls of one actor run one after another. The work of a free actor runs
  // at once; when it returns a promise, the actor stays busy until it settles.
  withActor(id, work) {
    if (this.locks.has(id)) return this.withBusyActor(id, work);
    const outcome = work();
    if (!(outcome instanceof Promise)) return outcome;
    const tail = outcome.then(
      () => {},
      () => {},
    );
    this.locks.set(id, tail);
    tail.then(() => {
      if (this.locks.get(id) === tail) this.locks.delete(id);
    });
    return outcome;
  }

  async withBusyActor(id, work) {
    const previous = this.locks.get(id);
    let release;
    const mine = new Promise((resolve) => (release = resolve));
    const tail = previous.then(() => mine);
    this.locks.set(id, tail);
    await previous;
    try {
      return await work();
    } finally {
      release();
      if (this.locks.get(id) === tail) this.locks.delete(id);
    }
  }

  // Commands: exactly one reply each, written as soon as it is known.
  runCommand(message) {
    const messageId = message.message_id;
    let reply;
    try {
      reply = this.execute(messageId, message.command ?? {});
    } catch (error) {
      reply = failedReply(error);
    }
    if (reply instanceof Promise) {
      reply.then(
        (settled) => this.sendReply(messageId, settled),
        (error) => this.sendReply(messageId, failedReply(error)),
      );
    } else {
      this.sendReply(messageId, reply);
    }
  }

  sendReply(messageId, reply) {
    let line;
    try {
      line =
        reply instanceof EncodedReply
          ? `{"type":"reply","message_id":${idText(messageId)},"reply":${reply.text}}`
          : JSON.stringify({ type: "reply", message_id: messageId, reply });
    } catch (error) {
      line = JSON.stringify({
        type: "reply",
        message_id: messageId,
        reply: { type: "failed", code: "actor_method_failed", message: `result is not JSON: ${describe(error)}` },
      });
    }
    this.write(line + "\n");
  }

  // The reply, or a promise of it when the command has to wait.
  execute(messageId, command) {
    const key = command.actor ?? {};
    const cls = Object.hasOwn(this.actorClasses, key.actor_name) ? this.actorClasses[key.actor_name] : undefined;
    if (!cls) throw new Failure("actor_not_found", `bundle has no actor named ${key.actor_name}`);
    const id = keyId(key);
    return this.withActor(id, () => {
      switch (command.type) {
        case "hydrate":
          this.hydrate(key, id, cls, command.sqlite);
          return { type: "hydrated" };
        case "evict":
          this.dropResident(id);
          return { type: "evicted" };
        case "invoke":
        case "websocket_event":
          break;
        default:
          throw new Failure("unknown_command", `unknown command type ${command.type}`);
      }
      let resident = this.resident(id);
      const sqlite = command.sqlite;
      if (!resident || (sqlite && sqlite.path !== resident.path)) {
        if (command.resident_only) return { type: "state_required" };
        if (!sqlite) throw new Failure("actor_state_missing", "the actor is not resident and no SQLite state was given");
        resident = this.hydrate(key, id, cls, sqlite);
      }
      return this.runCall(messageId, command, resident);
    });
  }

  hydrate(key, id, cls, sqlite) {
    try {
      return this.makeResident(key, id, cls, sqlite);
    } catch (error) {
      throw new Failure("hydration_failed", describe(error));
    }
  }

  runCall(messageId, command, resident) {
    const call = { messageId, effects: [], services: Promise.resolve(), servicesUsed: false, began: false };
    const db = resident.db;
    // The marks left by the previous call that succeeded: only calls change
    // this database. Any failure makes the next call read them again.
    const before = db && (resident.marks ?? writeMarks(db));
    resident.marks = null;
    resident.context.call = call;
    let result;
    try {
      if (db && resident.rawSql) {
        // The actor holds the connection and may use it without the context:
        // the transaction cannot wait for the context's first use.
        call.began = true;
        db.exec("BEGIN");
      }
      result = dispatch(command, resident.instance);
    } catch (error) {
      abandonCall(call, db, resident);
      throw error;
    }
    // A method that returned a promise, or asked the host for a service, is
    // finished when both are settled; no reply overtakes a lookup or
    // publication the actor did not await.
    if (result instanceof Promised || call.servicesUsed) {
      return this.finishLater(messageId, command, resident, call, before, result);
    }
    return this.finishCall(messageId, command, resident, call, before, result);
  }

  async finishLater(messageId, command, resident, call, before, result) {
    try {
      if (result instanceof Promised) result = await result.settle();
      await call.services;
    } catch (error) {
      abandonCall(call, resident.db, resident);
      throw error;
    }
    return this.finishCall(messageId, command, resident, call, before, result);
  }

  // After the method: commit, capture when it wrote, and the reply (or a
  // promise of it, while the capture waits for the host).
  finishCall(messageId, command, resident, call, before, result) {
    const db = resident.db;
    let encoded;
    try {
      try {
        encoded = requireJson(result, call.effects);
      } catch (error) {
        if (call.began && db.inTransaction) db.exec("ROLLBACK");
        throw error;
      }
      if (call.began && db.inTransaction) {
        try {
          db.exec("COMMIT");
        } catch (error) {
          if (db.inTransaction) db.exec("ROLLBACK");
          throw new Failure("actor_method_failed", `commit failed: ${describe(error)}`);
        }
      }
    } finally {
      resident.context.call = null;
    }
    // A call that never used the database left it as it was.
    const after = call.began ? marksAfterCall(resident, before) : before;
    if (db && after !== before) {
      return this.capture(messageId, resident).then((txid) =>
        this.callReply(command, resident, call, result, encoded, after, txid),
      );
    }
    return this.callReply(command, resident, call, result, encoded, after, resident.txid);
  }

  callReply(command, resident, call, result, encoded, marks, txid) {
    resident.txid = txid;
    resident.marks = marks || null;
    const sequence = (this.sequences.get(resident.id) ?? 0) + 1;
    this.sequences.set(resident.id, sequence);
    const sqlite = resident.path ? { txid: resident.txid, path: resident.path } : { txid: resident.txid };
    if (encoded.result !== undefined) {
      // The result and effects as encoded when checked, before the commit;
      // the SQLite position as encoded when it last changed.
      if (resident.sqliteText === undefined || resident.sqliteTxid !== txid) {
        resident.sqliteText = JSON.stringify(sqlite);
        resident.sqliteTxid = txid;
      }
      const tail = `,"effects":${encoded.effects},"sequence":${sequence},"sqlite":${resident.sqliteText}}`;
      if (command.type === "invoke") return new EncodedReply(`{"type":"invoked","result":${encoded.result}${tail}`);
      return new EncodedReply(`{"type":"websocket_handled"${tail}`);
    }
    if (command.type === "invoke") {
      return { type: "invoked", result: result === undefined ? null : result, sequence, effects: call.effects, sqlite };
    }
    return { type: "websocket_handled", sequence, effects: call.effects, sqlite };
  }

  // Has the host capture the committed transaction. A failed capture fails the
  // call and drops the actor, whose database is now ahead of the host's state.
  async capture(messageId, resident) {
    // The method is done and its state committed: the host may send one more
    // call, which waits for this actor until the capture is answered.
    this.send({ type: "ready_for_invocation", message_id: messageId });
    await this.whenAttached(); // the host refuses commits before it activates us
    const answer = await this.request("commit_sqlite", messageId, {});
    if ("error" in answer || !("txid" in answer)) {
      this.dropResident(resident.id);
      throw new Failure("sqlite_commit_failed", answer.error ?? "host captured no transaction");
    }
    return answer.txid;
  }
}

// Runs the method or socket handler: its result, or a Promised one when it
// returned something to await. Failures are thrown as Failure.
function dispatch(command, instance) {
  if (command.type === "invoke") {
    const method = command.method ?? "";
    const hidden = method.startsWith("_") || method in Object.prototype; // constructor, toString, ...
    const target = hidden ? undefined : instance[method];
    if (target === undefined) throw new Failure("method_not_found", `actor has no method ${method}`);
    if (typeof target !== "function") throw new Failure("method_not_callable", `actor member ${method} is not a method`);
    return guarded(() => target.apply(instance, command.args ?? []), "actor_method_failed");
  }
  const event = command.event ?? {};
  let handler, args;
  if (event.type === "connect") {
    [handler, args] = ["onConnect", [event.connection]];
  } else if (event.type === "message") {
    const connection = (command.connections ?? []).find((c) => c.id === event.connection_id) ?? {
      id: event.connection_id,
      metadata: null,
      tags: [],
    };
    [handler, args] = ["onMessage", [connection, event.message]];
  } else if (event.type === "disconnect") {
    [handler, args] = ["onDisconnect", [event.connection, event.code, event.reason, event.was_clean]];
  } else {
    throw new Failure("actor_socket_failed", `unknown socket event ${event.type}`);
  }
  if (typeof instance[handler] !== "function") return null; // accepted, changes nothing
  return guarded(() => instance[handler](...args), "actor_socket_failed");
}

function guarded(work, code) {
  let value;
  try {
    value = work();
  } catch (error) {
    throw asFailure(error, code);
  }
  if (value === null || (typeof value !== "object" && typeof value !== "function")) return value;
  const then = value.then;
  return typeof then === "function" ? new Promised(value, then, code) : value;
}

// This module's own file: the frames of the stack from the first one in it
// on are the executor's, not the actor's.
const HOST_FILE = new URL(import.meta.url).pathname;

function asFailure(error, code) {
  if (error instanceof Failure) return error;
  return new Failure(code, describe(error), actorStack(error));
}

function actorStack(error) {
  if (!(error instanceof Error) || typeof error.stack !== "string") return undefined;
  const lines = error.stack.split("\n");
  const own = lines.findIndex((line) => line.includes(HOST_FILE));
  return (own > 0 ? lines.slice(0, own) : lines).join("\n");
}

// A result to await (a promise or another thenable), awaited once.
class Promised {
  constructor(value, then, code) {
    this.value = value;
    this.then_ = then;
    this.code = code;
  }

  async settle() {
    try {
      return await new Promise((resolve, reject) => this.then_.call(this.value, resolve, reject));
    } catch (error) {
      throw asFailure(error, this.code);
    }
  }
}

function failedReply(error) {
  if (!(error instanceof Failure)) return { type: "failed", code: "executor_error", message: describe(error) };
  const reply = { type: "failed", code: error.code, message: error.detail };
  if (error.trace !== undefined) reply.stack = error.trace;
  return reply;
}

// Ends a call that failed before its commit.
function abandonCall(call, db, resident) {
  try {
    if (call.began && db?.inTransaction) db.exec("ROLLBACK");
  } finally {
    resident.context.call = null;
  }
}

// The JSON texts of result and effects; the result's is undefined when it has
// none (a function, say), and the reply is then built as an object.
function requireJson(result, effects) {
  try {
    const effectsText = effects.length ? JSON.stringify(effects) : "[]";
    return { result: JSON.stringify(result === undefined ? null : result), effects: effectsText };
  } catch (error) {
    throw new Failure("actor_method_failed", `result or socket effects are not JSON: ${describe(error)}`);
  }
}

// A message ID as JSON text: a safe integer is its own.
function idText(id) {
  return Number.isSafeInteger(id) ? String(id) : JSON.stringify(id);
}

function keyId(key) {
  return JSON.stringify([key.project_id, key.actor_name, key.actor_id]);
}

// Opens an actor database the way the host's capture needs it: WAL mode and no
// automatic checkpoints, so no frame leaves the log before the host captured it.
function openDatabase(path) {
  const db = new Database(path, { create: true, readwrite: true });
  try {
    db.exec("PRAGMA busy_timeout=5000");
    const mode = db.query("PRAGMA journal_mode=WAL").get()?.journal_mode;
    if (String(mode).toLowerCase() !== "wal") throw new Error(`database ${path} refused WAL mode (${mode})`);
    db.exec("PRAGMA wal_autocheckpoint=0");
    db.exec(FIELDS_TABLE);
  } catch (error) {
    db.close();
    throw error;
  }
  return db;
}

// What changes when a transaction writes: rows (total_changes) or schema.
function writeMarks(db) {
  const changes = db.query("SELECT total_changes() AS n").get().n;
  const schema = db.query("PRAGMA schema_version").get().schema_version;
  return `${changes}/${schema}`;
}

// The write marks after a call. The schema can change only through SQL of the
// actor's own; while the actor has never been handed the connection, every
// statement it ran was one of the context's field statements, which change
// rows only, so the schema version is not read again.
function marksAfterCall(resident, before) {
  if (resident.rawSql) return writeMarks(resident.db);
  const changes = resident.db.query("SELECT total_changes() AS n").get().n;
  return `${changes}${before.slice(before.indexOf("/"))}`;
}

// A reply already encoded as JSON text.
class EncodedReply {
  constructor(text) {
    this.text = text;
  }
}

class Resident {
  constructor(key, id, cls, path, txid, executor) {
    this.key = key;
    this.id = id; // keyId(key)
    this.used = performance.now();
    this.path = path;
    this.txid = txid;
    this.sqliteText = undefined; // {txid, path} as JSON text, for the transaction ID sqliteTxid
    this.sqliteTxid = undefined;
    this.db = path ? openDatabase(path) : null;
    this.marks = null; // writeMarks after the last call that succeeded, when known
    this.rawSql = false; // the actor has been handed the connection (ctx.sql)
    this.context = new Context(this, executor);
    try {
      this.instance = new cls(this.context);
    } catch (error) {
      this.close();
      throw error;
    }
  }

  close() {
    this.db?.close();
    this.db = null;
  }
}

// What an actor instance sees of the executor (see sdk/README.md).
class Context {
  constructor(resident, executor) {
    this.resident = resident;
    this.executor = executor;
    this.call = null; // set while a method or socket handler runs
  }

  get actor() {
    return { ...this.resident.key };
  }

  get sql() {
    const db = this.database();
    // From now on every call of this actor starts its transaction at once:
    // the actor may keep the connection and use it at any time.
    this.resident.rawSql = true;
    return db;
  }

  // The database, inside the running call's transaction: a call's
  // transaction starts when the call first uses the database.
  database() {
    const db = this.resident.db;
    if (!db) throw new Error("actor has no SQLite database");
    const call = this.call;
    if (call && !call.began) {
      call.began = true;
      db.exec("BEGIN");
    }
    return db;
  }

  // Fields kept in __pelto_fields as JSON text.
  get(name, fallback = undefined) {
    const row = this.database().query("SELECT value FROM __pelto_fields WHERE name = ?").get(name);
    return row ? JSON.parse(row.value) : fallback;
  }

  set(name, value) {
    this.database()
      .query(
        "INSERT INTO __pelto_fields(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value",
      )
      .run(name, JSON.stringify(value === undefined ? null : value));
  }

  delete(name) {
    this.database().query("DELETE FROM __pelto_fields WHERE name = ?").run(name);
  }

  // Socket effects, published with the call's reply or earlier by flush().
  emit(effect) {
    this.requireCall().effects.push(effect);
  }

  send(connectionId, text) {
    this.emit({ type: "send", connection_id: connectionId, message: { type: "text", data: text } });
  }

  broadcast(text, { tags = [], except = [], tagMatch = "all" } = {}) {
    this.emit({
      type: "broadcast",
      message: { type: "text", data: text },
      except_connection_ids: except,
      tags,
      tag_match: tagMatch,
    });
  }

  close(connectionId, code = 1000, reason = "") {
    this.emit({ type: "close", connection_id: connectionId, code, reason });
  }

  reject(connectionId, code = 1000, reason = "") {
    this.emit({ type: "reject", connection_id: connectionId, code, reason });
  }

  setTags(connectionId, tags) {
    this.emit({ type: "set_tags", connection_id: connectionId, tags });
  }

  setMetadata(connectionId, metadata) {
    this.emit({ type: "set_metadata", connection_id: connectionId, metadata });
  }

  // Publishes the effects emitted so far and waits for the host.
  async flush() {
    const call = this.requireCall();
    const effects = call.effects.splice(0);
    if (effects.length) await this.executor.callService(call, "socket_effects", { effects });
  }

  // The actor's socket connections (records), or their number.
  async connections({ tag, countOnly = false } = {}) {
    const query = tag === undefined ? { countOnly } : { tag, countOnly };
    const answer = await this.executor.callService(this.requireCall(), "get_connections", { query });
    return answer.connections;
  }

  requireCall() {
    if (!this.call) throw new Error("socket output and lookups need a running call");
    return this.call;
  }
}
