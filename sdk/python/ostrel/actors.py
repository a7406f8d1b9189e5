"""Actor bundles, resident actors and their SQLite databases."""

import json
import os
import runpy
import sqlite3

FIELDS_TABLE = (
    "CREATE TABLE IF NOT EXISTS __pelto_fields "
    "(name TEXT PRIMARY KEY, value TEXT NOT NULL CHECK(json_valid(value)))"
)


class BundleError(Exception):
    pass


def load_bundle(path):
    """Runs the bundle at `path` (a .pyz archive or a .py file) and returns its
    `actors` mapping of actor name to class."""
    if not os.path.isfile(path):
        raise BundleError(f"actor bundle {path} does not exist")
    namespace = runpy.run_path(path, run_name="__ostrel_bundle__")
    actors = namespace.get("actors")
    if not isinstance(actors, dict) or not actors:
        raise BundleError(f"actor bundle {path} defines no `actors` mapping")
    for name, cls in actors.items():
        if not isinstance(name, str) or not name or not callable(cls):
            raise BundleError(f"actor bundle {path}: entry {name!r} is not a name and a class")
    return dict(actors)


def open_database(path):
    """Opens an actor database the way the host's capture needs it: WAL mode and
    no automatic checkpoints, so no frame leaves the log before the host has
    captured it; transactions are explicit."""
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False, timeout=5.0)
    try:
        mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise sqlite3.OperationalError(f"database {path} refused WAL mode ({mode})")
        db.execute("PRAGMA wal_autocheckpoint=0")
        db.execute(FIELDS_TABLE)
    except Exception:
        db.close()
        raise
    return db


# Built once: json.dumps with options builds a new encoder per call.
_FIELD_ENCODER = json.JSONEncoder(separators=(",", ":"), allow_nan=False)


def write_marks(db):
    """What changes when a transaction writes: rows (total_changes) or schema."""
    return (db.total_changes, db.execute("PRAGMA schema_version").fetchone()[0])


def marks_after_call(resident, before):
    """The write marks after a call. The schema can change only through SQL
    of the actor's own; while the actor has never been handed the connection,
    every statement it ran was one of the context's field statements, which
    change rows only, so the schema version is not read again."""
    if resident.raw_sql:
        return write_marks(resident.db)
    return (resident.db.total_changes, before[1])


class Resident:
    """One actor held in memory: its instance and its database."""

    def __init__(self, key, cls, path, txid, context_factory):
        self.key = key
        self.key_id = None  # the executor's name for the key, set when it becomes resident
        self.path = path
        # {"txid", "path"} as JSON text, for the integer transaction ID sqlite_txid.
        self.sqlite_text = None
        self.sqlite_txid = None
        self.txid = txid
        self.db = open_database(path) if path else None
        self.marks = None  # write_marks after the last call that succeeded, when known
        self.raw_sql = False  # the actor has been handed the connection (ctx.sql)
        self.context = context_factory(self)
        try:
            self.instance = cls(self.context)
        except Exception:
            self.close()
            raise

    def close(self):
        if self.db is not None:
            self.db.close()
            self.db = None


class Context:
    """What an actor instance sees of the executor (see sdk/README.md)."""

    def __init__(self, resident, call_service):
        self._resident = resident
        self._call_service = call_service
        self.call = None  # set while a method or socket handler runs

    @property
    def actor(self):
        return dict(self._resident.key)

    @property
    def sql(self):
        db = self._db()
        # From now on every call of this actor starts its transaction at
        # once: the actor may keep the connection and use it at any time.
        self._resident.raw_sql = True
        return db

    def _db(self):
        """The database, inside the running call's transaction: a call's
        transaction starts when the call first uses the database."""
        db = self._resident.db
        if db is None:
            raise RuntimeError("actor has no SQLite database")
        call = self.call
        if call is not None and not call.began:
            call.began = True
            db.execute("BEGIN")
        return db

    # Fields kept in __pelto_fields as JSON text.
    def get(self, name, default=None):
        row = self._db().execute("SELECT value FROM __pelto_fields WHERE name = ?", (name,)).fetchone()
        return default if row is None else json.loads(row[0])

    def set(self, name, value):
        text = _FIELD_ENCODER.encode(value)
        self._db().execute(
            "INSERT INTO __pelto_fields(name, value) VALUES(?, ?) "
            "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
            (name, text),
        )

    def delete(self, name):
        self._db().execute("DELETE FROM __pelto_fields WHERE name = ?", (name,))

    # Socket effects, published with the call's reply or earlier by flush().
    def emit(self, effect):
        self._require_call().effects.append(effect)

    def send(self, connection_id, text=None, binary=None):
        self.emit({"type": "send", "connection_id": connection_id, "message": _message(text, binary)})

    def broadcast(self, text=None, binary=None, tags=(), except_ids=(), tag_match="all"):
        self.emit({"type": "broadcast", "message": _message(text, binary),
                   "except_connection_ids": list(except_ids), "tags": list(tags), "tag_match": tag_match})

    def close(self, connection_id, code=1000, reason=""):
        self.emit({"type": "close", "connection_id": connection_id, "code": code, "reason": reason})

    def reject(self, connection_id, code=1000, reason=""):
        self.emit({"type": "reject", "connection_id": connection_id, "code": code, "reason": reason})

    def set_tags(self, connection_id, tags):
        self.emit({"type": "set_tags", "connection_id": connection_id, "tags": list(tags)})

    def set_metadata(self, connection_id, metadata):
        self.emit({"type": "set_metadata", "connection_id": connection_id, "metadata": metadata})

    def flush(self):
        """Publishes the effects emitted so far and waits for the host."""
        call = self._require_call()
        effects, call.effects = call.effects, []
        if effects:
            self._call_service(call, "socket_effects", {"effects": effects})

    def connections(self, tag=None, count_only=False):
        """The actor's socket connections (records), or their number."""
        query = {"countOnly": bool(count_only)}
        if tag is not None:
            query["tag"] = tag
        answer = self._call_service(self._require_call(), "get_connections", {"query": query})
        return answer["connections"]

    def _require_call(self):
        if self.call is None:
            raise RuntimeError("socket output and lookups need a running call")
        return self.call


def _message(text, binary):
    if (text is None) == (binary is None):
        raise ValueError("give exactly one of text and binary (base64)")
    return {"type": "text", "data": text} if text is not None else {"type": "binary", "data": binary}
