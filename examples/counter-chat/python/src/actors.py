"""Two actors: a counter kept in a SQLite table, and a chat room that browsers
join over WebSockets. Every actor (one per actor ID, for example Counter/c1)
has a SQLite database of its own. A method runs inside one transaction of
that database, and its caller is answered once the change is durable.

The same actors as ../src/actors.ts, in Python."""

import json


class Counter:
    def __init__(self, ctx):
        self.ctx = ctx  # what the executor hands each actor (see sdk/README.md)

    def increment(self, n):
        """Adds n and answers the new value."""
        self._table()
        (value,) = self.ctx.sql.execute(
            "INSERT INTO counter (id, value) VALUES (1, ?1) "
            "ON CONFLICT (id) DO UPDATE SET value = value + ?1 RETURNING value", (n,)).fetchone()
        return value

    def get(self):
        self._table()
        row = self.ctx.sql.execute("SELECT value FROM counter WHERE id = 1").fetchone()
        return row[0] if row else 0

    def _table(self):
        self.ctx.sql.execute(
            "CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL)")


class Room:
    def __init__(self, ctx):
        self.ctx = ctx

    def on_connect(self, connection):
        """`connection` is {id, metadata, tags}; the metadata is what the backend
        put into the ticket (find-websocket)."""
        metadata = connection["metadata"] or {}
        if metadata.get("ban") is True:
            self.ctx.reject(connection["id"], 4003, "banned from this room")
            return
        # Accepted. "ping" is answered by the gateway itself, without a call to
        # the actor; the newcomer gets the room's state (the host adds its version).
        self.ctx.emit({"type": "set_auto_response", "request": "ping", "response": "pong"})
        self.ctx.emit({"type": "state_snapshot", "connection_id": connection["id"],
                       "state": {"messages": self.messages()}})

    def on_message(self, connection, message):
        """Each message goes to everyone in the room, and the room counts it."""
        self._table()
        (messages,) = self.ctx.sql.execute(
            "INSERT INTO room (id, messages) VALUES (1, 1) "
            "ON CONFLICT (id) DO UPDATE SET messages = messages + 1 RETURNING messages").fetchone()
        sender = (connection["metadata"] or {}).get("user", connection["id"])
        self.ctx.broadcast(text=json.dumps({"type": "message", "from": sender, "text": message["data"],
                                            "messages": messages}, separators=(",", ":")))
        self.ctx.emit({"type": "state_update", "changes": {"messages": messages}, "removed": []})

    def messages(self):
        """The number of messages the room has seen."""
        self._table()
        row = self.ctx.sql.execute("SELECT messages FROM room WHERE id = 1").fetchone()
        return row[0] if row else 0

    def _table(self):
        self.ctx.sql.execute(
            "CREATE TABLE IF NOT EXISTS room (id INTEGER PRIMARY KEY CHECK (id = 1), messages INTEGER NOT NULL)")


actors = {"Counter": Counter, "Room": Room}
