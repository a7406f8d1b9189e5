// Two actors: a counter kept in a SQLite table, and a chat room that browsers
// join over WebSockets. Every actor (one per actor ID, for example Counter/c1)
// has a SQLite database of its own. A method runs inside one transaction of
// that database, and its caller is answered once the change is durable.
import type { Database } from "bun:sqlite";

// A socket connection as the room sees it: its ID, the metadata the backend
// put into the ticket (find-websocket), and its tags.
interface Connection {
  id: string;
  metadata: { user?: string; ban?: boolean } | null;
  tags: string[];
}

interface Message {
  type: "text" | "binary";
  data: string;
}

// What the executor hands each actor instance (see sdk/README.md).
interface Context {
  sql: Database;
  broadcast(text: string): void;
  reject(connectionId: string, code: number, reason: string): void;
  emit(effect: object): void;
}

class Counter {
  constructor(private ctx: Context) {}

  // Adds n and answers the new value.
  increment(n: number) {
    this.#table();
    const row = this.ctx.sql
      .query("INSERT INTO counter (id, value) VALUES (1, ?1) ON CONFLICT (id) DO UPDATE SET value = value + ?1 RETURNING value")
      .get(n) as { value: number };
    return row.value;
  }

  get() {
    this.#table();
    const row = this.ctx.sql.query("SELECT value FROM counter WHERE id = 1").get() as { value: number } | null;
    return row?.value ?? 0;
  }

  #table() {
    this.ctx.sql.exec("CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL)");
  }
}

class Room {
  constructor(private ctx: Context) {}

  onConnect(connection: Connection) {
    if (connection.metadata?.ban === true) {
      this.ctx.reject(connection.id, 4003, "banned from this room");
      return;
    }
    // Accepted. "ping" is answered by the gateway itself, without a call to
    // the actor; the newcomer gets the room's state (the host adds its version).
    this.ctx.emit({ type: "set_auto_response", request: "ping", response: "pong" });
    this.ctx.emit({ type: "state_snapshot", connection_id: connection.id, state: { messages: this.messages() } });
  }

  // Each message goes to everyone in the room, and the room counts it.
  onMessage(connection: Connection, message: Message) {
    this.#table();
    const row = this.ctx.sql
      .query("INSERT INTO room (id, messages) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET messages = messages + 1 RETURNING messages")
      .get() as { messages: number };
    const from = connection.metadata?.user ?? connection.id;
    this.ctx.broadcast(JSON.stringify({ type: "message", from, text: message.data, messages: row.messages }));
    this.ctx.emit({ type: "state_update", changes: { messages: row.messages }, removed: [] });
  }

  // The number of messages the room has seen.
  messages() {
    this.#table();
    const row = this.ctx.sql.query("SELECT messages FROM room WHERE id = 1").get() as { messages: number } | null;
    return row?.messages ?? 0;
  }

  #table() {
    this.ctx.sql.exec("CREATE TABLE IF NOT EXISTS room (id INTEGER PRIMARY KEY CHECK (id = 1), messages INTEGER NOT NULL)");
  }
}

export const actors = { Counter, Room };
