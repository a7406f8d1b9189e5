"""Plays the host's side of the executor protocol for the SDK executors.

`FakeHost` binds a Unix socket, starts a real executor child with the command
line and environment a host uses, accepts its connection and exchanges lines
with it. `ExecutorContract` holds the tests both executors must pass.
"""

import collections
import json
import os
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = Path(__file__).resolve().parent / "fixtures"
TIMEOUT = 10.0
BUN_SCRIPT = ('import(process.env.OSTREL_SDK_HOST ?? "ostrel/host").then(module => '
              'module[process.env.OSTREL_GENERIC_EXECUTOR === "1" ? "runGenericHost" : "runActorHost"]())')
HOST_ONLY = ("OSTREL_SPARE_TOKEN", "OSTREL_RUNTIME_CONFIG", "OSTREL_HOST_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS")


def find_bun():
    local = ROOT / ".tools" / "node_modules" / ".bin" / "bun"
    return str(local) if os.access(local, os.X_OK) else shutil.which("bun")


def executor_command(runtime, generic):
    """The host's command line for each executor kind."""
    if runtime == "python":
        return [os.environ.get("OSTREL_PYTHON", sys.executable), "-m", "ostrel.host"] + (["--generic"] if generic else [])
    return [find_bun(), "--eval", BUN_SCRIPT]


def executor_environment(runtime, generic, socket_path, entrypoint):
    env = {k: v for k, v in os.environ.items() if k not in HOST_ONLY}
    env["OSTREL_GENERIC_EXECUTOR"] = "1" if generic else "0"
    env["OSTREL_EXECUTOR_SOCKET"] = str(socket_path)
    env.pop("OSTREL_ENTRYPOINT", None)
    if entrypoint is not None:
        env["OSTREL_ENTRYPOINT"] = str(entrypoint)
    # What the host's own environment must carry for the SDK to be found.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "sdk" / "python"), os.environ.get("PYTHONPATH")]))
    env["OSTREL_SDK_HOST"] = str(ROOT / "sdk" / "js" / "host.js")
    return env


def prepare_database(path):
    """What the host's capture does to a new actor database."""
    db = sqlite3.connect(path, isolation_level=None)
    db.executescript("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;\n"
                     "CREATE TABLE IF NOT EXISTS __pelto_fields "
                     "(name TEXT PRIMARY KEY, value TEXT NOT NULL CHECK(json_valid(value)))")
    return db


class FakeHost:
    def __init__(self, runtime, bundle, generic=False, extra_env=None):
        self.dir = Path(tempfile.mkdtemp(prefix="ostrel-sdk-"))
        self.socket_path = self.dir / "executor.sock"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.socket_path))
        self.listener.listen(1)
        self.listener.settimeout(TIMEOUT)
        env = executor_environment(runtime, generic, self.socket_path, None if generic else bundle)
        env.update(extra_env or {})
        self.process = subprocess.Popen(executor_command(runtime, generic), env=env, stdin=subprocess.DEVNULL)
        self.conn = None
        try:
            self.conn, _ = self.listener.accept()
        finally:
            self.listener.close()
        self.conn.settimeout(TIMEOUT)  # bounds sends; reads wait in select
        self.buffer = b""
        self.backlog = collections.deque()
        self.residency = None  # the executor's last residency report
        self.db_path = self.dir / "actor.sqlite"
        self.db = prepare_database(self.db_path)

    def close(self):
        if self.conn is not None:
            self.conn.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.db.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, message):
        self.conn.sendall((json.dumps(message, separators=(",", ":")) + "\n").encode())

    def _read(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        pieces = [self.buffer]  # joined once the line's end has come: a long line costs its length
        end = self.buffer.find(b"\n")
        while end < 0:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.conn], [], [], remaining)[0]:
                self.buffer = b"".join(pieces)
                raise TimeoutError(f"no line from the executor within {timeout} s")
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                raise EOFError("executor closed the connection")
            pieces.append(chunk)
            end = chunk.find(b"\n")
        if len(pieces) > 1:
            end += sum(map(len, pieces[:-1]))
            self.buffer = b"".join(pieces)
        line, self.buffer = self.buffer[:end], self.buffer[end + 1:]
        message = json.loads(line)
        assert next(iter(message)) == "type", f"type is not the first member: {line!r}"
        return message

    def recv(self, timeout=TIMEOUT):
        """The next message other than a residency report."""
        if self.backlog:
            return self.backlog.popleft()
        while True:
            message = self._read(timeout)
            if message["type"] != "residency":
                return message
            self.residency = message["actors"]

    def quiet(self, seconds=0.3):
        """True when the executor sends nothing but residency reports for a while."""
        try:
            self.backlog.append(self.recv(timeout=seconds))
            return False
        except TimeoutError:
            return True

    def wait_residency(self, actors):
        """Reads until a residency report equals `actors` (or satisfies it, when callable)."""
        done = actors if callable(actors) else (lambda report: report == actors)
        while self.residency is None or not done(self.residency):
            message = self._read()
            if message["type"] == "residency":
                self.residency = message["actors"]
            else:
                self.backlog.append(message)

    def expect(self, kind, **fields):
        message = self.recv()
        if message["type"] != kind:
            raise AssertionError(f"expected {kind}, got {message}")
        for name, value in fields.items():
            if message.get(name) != value:
                raise AssertionError(f"expected {name}={value!r} in {message}")
        return message

    def command(self, message_id, command, sqlite=None, resident_only=False):
        body = dict(command)
        if sqlite is not None:
            body["sqlite"] = sqlite
        body["resident_only"] = resident_only
        self.send({"type": "command", "message_id": message_id, "command": body})

    def reply(self, message_id):
        return self.expect("reply", message_id=message_id)["reply"]

    def sqlite(self, txid):
        return {"txid": txid, "path": str(self.db_path)}

    def field(self, name):
        with sqlite3.connect(self.db_path) as db:
            row = db.execute("SELECT value FROM __pelto_fields WHERE name = ?", (name,)).fetchone()
        return None if row is None else json.loads(row[0])


def key(name, actor_id="a1"):
    return {"project_id": "p1", "actor_name": name, "actor_id": actor_id}


def invoke(message_id, name, method, args=()):
    return {"type": "invoke", "request_id": f"r{message_id}", "actor": key(name), "method": method, "args": list(args)}


def connection(conn_id, tags=()):
    return {"id": conn_id, "metadata": {"user": conn_id}, "tags": list(tags)}


class ExecutorContract:
    """Tests shared by both executors; subclasses set `runtime` and `bundle()`."""

    runtime = None

    def bundle(self, directory):
        raise NotImplementedError

    def start(self, generic=False, extra_env=None):
        work = Path(tempfile.mkdtemp(prefix="ostrel-bundle-"))
        self.addCleanup(shutil.rmtree, work, True)
        self.bundle_path = self.bundle(work)
        host = FakeHost(self.runtime, self.bundle_path, generic=generic, extra_env=extra_env)
        self.addCleanup(host.close)
        return host

    def attached(self, host):
        attach = host.expect("attach")
        self.assertEqual(attach["protocol"], 24)
        self.assertEqual(sorted(attach["actor_names"]), ["counter", "failing", "room"])
        host.send({"type": "attached", "supports_residency": True, "protocol": 24})
        host.wait_residency([])
        return host

    def hydrated(self, host, name="counter", message_id=1, txid=1, wait=True):
        host.command(message_id, {"type": "hydrate", "actor": key(name)}, sqlite=host.sqlite(txid))
        self.assertEqual(host.reply(message_id), {"type": "hydrated"})
        if wait:
            host.wait_residency(lambda report: key(name) in report)

    def captured(self, host, message_id, txid):
        host.expect("ready_for_invocation", message_id=message_id)
        host.expect("commit_sqlite", message_id=message_id)
        host.send({"type": "sqlite_committed", "message_id": message_id, "txid": txid})

    def test_attach_hydrate_and_invoke_with_captured_commit(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "increment", [5]), sqlite=host.sqlite(1))
        host.expect("ready_for_invocation", message_id=2)
        host.expect("commit_sqlite", message_id=2)
        self.assertEqual(host.field("count"), 5, "the transaction is committed before its capture")
        host.send({"type": "sqlite_committed", "message_id": 2, "txid": 2})
        self.assertEqual(host.reply(2), {"type": "invoked", "result": 5, "sequence": 1, "effects": [],
                                         "sqlite": host.sqlite(2)})
        # A call that writes nothing asks for no capture and keeps the position.
        host.command(3, invoke(3, "counter", "get"), resident_only=True)
        self.assertEqual(host.reply(3), {"type": "invoked", "result": 5, "sequence": 2, "effects": [],
                                         "sqlite": host.sqlite(2)})
        # Schema changes and rows of the actor's own tables are captured too.
        host.command(4, invoke(4, "counter", "logLine", ["a\nb"]), resident_only=True)
        self.captured(host, 4, 3)
        reply = host.reply(4)
        self.assertEqual((reply["result"], reply["sequence"], reply["sqlite"]), (1, 3, host.sqlite(3)))
        self.assertEqual(host.db.execute("PRAGMA journal_mode").fetchone()[0], "wal")

    def test_a_kept_connection_is_inside_the_call_transaction(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "keepConnection"), resident_only=True)
        self.assertEqual(host.reply(2)["sequence"], 1, "taking the connection writes nothing")
        # Later calls use the kept connection without the context: a schema
        # change alone is captured, and a failed call's rows are rolled back.
        host.command(3, invoke(3, "counter", "keptSchemaOnly"), resident_only=True)
        self.captured(host, 3, 2)
        self.assertEqual(host.reply(3)["sqlite"], host.sqlite(2))
        host.command(4, invoke(4, "counter", "keptWriteThenFail"), resident_only=True)
        reply = host.reply(4)  # no capture request comes first
        self.assertEqual((reply["type"], reply["code"]), ("failed", "actor_method_failed"))
        self.assertEqual(host.db.execute("SELECT count(*) FROM kept").fetchone()[0], 0)
        host.command(5, invoke(5, "counter", "echo", ["after"]), resident_only=True)
        self.assertEqual(host.reply(5), {"type": "invoked", "result": "after", "sequence": 3, "effects": [],
                                         "sqlite": host.sqlite(2)})

    def test_the_reply_waits_for_a_lookup_the_method_did_not_wait_for(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "countLater"), resident_only=True)
        self.assertEqual(host.expect("get_connections", message_id=2)["query"], {"countOnly": True})
        self.assertTrue(host.quiet(), "no reply before the lookup is answered")
        host.send({"type": "socket_connections", "message_id": 2, "connections": 0})
        self.assertEqual(host.reply(2), {"type": "invoked", "result": "done", "sequence": 1, "effects": [],
                                         "sqlite": host.sqlite(1)})

    def test_failed_capture_fails_the_call_and_drops_the_actor(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "increment"), sqlite=host.sqlite(1))
        host.expect("ready_for_invocation", message_id=2)
        host.expect("commit_sqlite", message_id=2)
        host.send({"type": "sqlite_committed", "message_id": 2, "error": "capture failed: disk full"})
        reply = host.reply(2)
        self.assertEqual(reply["type"], "failed")
        self.assertEqual(reply["code"], "sqlite_commit_failed")
        self.assertIn("disk full", reply["message"])
        host.wait_residency([])
        host.command(3, invoke(3, "counter", "get"), resident_only=True)
        self.assertEqual(host.reply(3), {"type": "state_required"})

    def test_method_failures_roll_back_and_name_their_cause(self):
        host = self.attached(self.start())
        self.hydrated(host, "failing")
        cases = [("explode", "actor_method_failed", "boom"),
                 ("missing", "method_not_found", "missing"),
                 ("_private", "method_not_found", "_private")]
        for offset, (method, code, text) in enumerate(cases):
            with self.subTest(method=method):
                message_id = 2 + offset
                host.command(message_id, invoke(message_id, "failing", method), resident_only=True)
                reply = host.reply(message_id)  # no capture request comes first
                self.assertEqual((reply["type"], reply["code"]), ("failed", code))
                self.assertIn(text, reply["message"])
                # The actor code's own failure comes with its stack, from
                # the method's frame on; the executor's own do not.
                if code == "actor_method_failed":
                    self.assertIn("explode", reply["stack"])
                    self.assertNotIn("ostrel/host", reply["stack"].replace("\\", "/"))
                    self.assertNotIn("host.js", reply["stack"])
                else:
                    self.assertNotIn("stack", reply)
        self.assertIsNone(host.field("touched"))
        self.hydrated(host, "counter", message_id=10)
        host.command(11, invoke(11, "counter", "label"), resident_only=True)
        self.assertEqual(host.reply(11)["code"], "method_not_callable")
        host.command(12, invoke(12, "counter", "unencodable"), resident_only=True)
        reply = host.reply(12)
        self.assertEqual((reply["type"], reply["code"]), ("failed", "actor_method_failed"))
        self.assertIn("not JSON", reply["message"])
        self.assertIsNone(host.field("count"))
        # Failed calls take no snapshot sequence: the next state is the first.
        host.command(13, invoke(13, "counter", "get"), resident_only=True)
        self.assertEqual(host.reply(13)["sequence"], 1)

    def test_evicted_actor_asks_for_state_and_recovers_from_sqlite(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "increment"), sqlite=host.sqlite(1))
        self.captured(host, 2, 2)
        self.assertEqual(host.reply(2)["result"], 1)
        host.command(3, {"type": "evict", "actor": key("counter")})
        self.assertEqual(host.reply(3), {"type": "evicted"})
        host.wait_residency([])
        host.command(4, invoke(4, "counter", "increment"), resident_only=True)
        self.assertEqual(host.reply(4), {"type": "state_required"})
        host.command(5, invoke(4, "counter", "increment"), sqlite=host.sqlite(2))
        self.captured(host, 5, 3)
        reply = host.reply(5)
        self.assertEqual((reply["result"], reply["sequence"], reply["sqlite"]), (2, 2, host.sqlite(3)))
        host.wait_residency([key("counter")])

    def test_socket_events_look_up_publish_and_return_effects(self):
        host = self.attached(self.start())
        self.hydrated(host, "room")
        alice = connection("c-alice")
        host.command(2, {"type": "websocket_event", "request_id": "r2", "actor": key("room"),
                         "event": {"type": "connect", "connection": alice}, "connections": [alice]},
                     resident_only=True)
        self.assertEqual(host.reply(2), {
            "type": "websocket_handled", "sequence": 1,
            "effects": [{"type": "set_tags", "connection_id": "c-alice", "tags": ["member"]},
                        {"type": "send", "connection_id": "c-alice", "message": {"type": "text", "data": "welcome"}}],
            "sqlite": host.sqlite(1)})
        alice["tags"] = ["member"]
        host.command(3, {"type": "websocket_event", "request_id": "r3", "actor": key("room"),
                         "event": {"type": "message", "connection_id": "c-alice",
                                   "message": {"type": "text", "data": "hi"}},
                         "connections": [alice]}, resident_only=True)
        lookup = host.expect("get_connections", message_id=3)
        self.assertEqual(lookup["query"], {"tag": "member", "countOnly": True})
        host.send({"type": "socket_connections", "message_id": 3, "connections": 3})
        published = host.expect("socket_effects", message_id=3)
        self.assertEqual(published["effects"], [
            {"type": "broadcast", "message": {"type": "text", "data": "c-alice: hi"},
             "except_connection_ids": ["c-alice"], "tags": [], "tag_match": "all"}])
        host.send({"type": "socket_effects_published", "message_id": 3})
        self.captured(host, 3, 2)
        reply = host.reply(3)
        self.assertEqual(reply["effects"],
                         [{"type": "send", "connection_id": "c-alice", "message": {"type": "text", "data": "3 members"}}])
        self.assertEqual((reply["sequence"], reply["sqlite"]), (2, host.sqlite(2)))
        host.command(4, {"type": "websocket_event", "request_id": "r4", "actor": key("room"),
                         "event": {"type": "disconnect", "connection": alice, "code": 1000, "reason": "bye",
                                   "was_clean": True}, "connections": [alice]}, resident_only=True)
        self.captured(host, 4, 3)
        self.assertEqual(host.reply(4)["type"], "websocket_handled")
        self.assertEqual(host.field("last_close"), [1000, "bye", True])

    def test_failed_lookup_fails_the_socket_handler(self):
        host = self.attached(self.start())
        self.hydrated(host, "room")
        host.command(2, {"type": "websocket_event", "request_id": "r2", "actor": key("room"),
                         "event": {"type": "message", "connection_id": "c1",
                                   "message": {"type": "text", "data": "hi"}}, "connections": []},
                     resident_only=True)
        host.expect("get_connections", message_id=2)
        host.send({"type": "socket_connections", "message_id": 2, "connections": [],
                   "error": "actor connection lookup is unavailable"})
        reply = host.reply(2)
        self.assertEqual((reply["type"], reply["code"]), ("failed", "actor_socket_failed"))
        self.assertIn("actor connection lookup is unavailable", reply["message"])

    def test_at_most_32_actors_stay_resident(self):
        host = self.attached(self.start())
        for n in range(33):
            host.command(n + 1, {"type": "hydrate", "actor": key("counter", f"a{n}")})
            self.assertEqual(host.reply(n + 1), {"type": "hydrated"})
        expected = [key("counter", f"a{n}") for n in range(1, 33)]
        host.wait_residency(expected)  # the least recently used one was dropped, the order kept
        host.command(40, invoke(40, "counter", "get") | {"actor": key("counter", "a0")}, resident_only=True)
        self.assertEqual(host.reply(40), {"type": "state_required"})

    def test_next_call_waits_for_the_previous_capture(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "increment"), sqlite=host.sqlite(1))
        host.expect("ready_for_invocation", message_id=2)
        host.expect("commit_sqlite", message_id=2)
        host.command(3, invoke(3, "counter", "increment"), resident_only=True)
        self.assertTrue(host.quiet(), "the second call must not run before the first is captured")
        host.send({"type": "sqlite_committed", "message_id": 2, "txid": 2})
        first = host.reply(2)
        self.captured(host, 3, 3)
        second = host.reply(3)
        self.assertEqual([(first["result"], first["sequence"]), (second["result"], second["sequence"])],
                         [(1, 1), (2, 2)])

    def test_calls_queued_behind_a_capture_run_in_arrival_order(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "increment"), sqlite=host.sqlite(1))
        host.expect("ready_for_invocation", message_id=2)
        host.expect("commit_sqlite", message_id=2)
        host.command(3, invoke(3, "counter", "increment", [10]), resident_only=True)
        host.command(4, invoke(4, "counter", "get"), resident_only=True)
        host.command(5, invoke(5, "counter", "increment", [100]), resident_only=True)
        self.assertTrue(host.quiet(), "no queued call runs before the capture is answered")
        host.send({"type": "sqlite_committed", "message_id": 2, "txid": 2})
        replies = [host.reply(2)]
        self.captured(host, 3, 3)
        replies += [host.reply(3), host.reply(4)]
        self.captured(host, 5, 4)
        replies.append(host.reply(5))
        self.assertEqual([(r["result"], r["sequence"], r["sqlite"]["txid"]) for r in replies],
                         [(1, 1, 2), (11, 2, 3), (11, 3, 3), (111, 4, 4)])

    def test_commit_waits_for_activation(self):
        host = self.start()
        host.expect("attach")
        self.hydrated(host, wait=False)
        host.command(2, invoke(2, "counter", "increment"), sqlite=host.sqlite(1))
        host.expect("ready_for_invocation", message_id=2)
        self.assertTrue(host.quiet(), "no commit_sqlite before the attached message")
        host.send({"type": "attached", "supports_residency": True, "protocol": 24})
        host.expect("commit_sqlite", message_id=2)
        host.send({"type": "sqlite_committed", "message_id": 2, "txid": 2})
        self.assertEqual(host.reply(2)["result"], 1)

    def test_generic_executor_warms_loads_and_attaches(self):
        host = self.start(generic=True)
        self.assertEqual(host.recv(), {"type": "warm", "protocol": 24})
        host.send({"entrypoint": str(self.bundle_path), "environment": {"GREETING": "hello"}, "type": "load"})
        self.attached(host)
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "env", ["GREETING"]), resident_only=True)
        self.assertEqual(host.reply(2)["result"], "hello")

    def test_keeps_reading_while_a_large_reply_waits(self):
        host = self.attached(self.start())
        self.hydrated(host)
        big = "x" * (4 << 20)  # far more than a socket buffer holds
        host.command(2, invoke(2, "counter", "echo", [big]), resident_only=True)
        # The host does not read the first reply yet; the executor must still take this line.
        host.command(3, invoke(3, "counter", "echo", [big + "y"]), resident_only=True)
        self.assertEqual(host.reply(2)["result"], big)
        self.assertEqual(host.reply(3)["result"], big + "y")

    def test_a_line_read_in_many_pieces(self):
        host = self.attached(self.start())
        self.hydrated(host)
        # A small send buffer makes the executor read the line a few
        # kilobytes at a time: thousands of pieces, each joined to the line
        # (a reader that joins and searches the whole line again for every
        # piece does not get through it within the reads' bound). Two-byte
        # characters straddle piece boundaries, and the next line's start
        # shares the send that ends this one.
        host.conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        big = "\u00e9" * (12 << 20)
        line = json.dumps({"type": "command", "message_id": 2,
                           "command": invoke(2, "counter", "echo", [big]) | {"resident_only": True}},
                          ensure_ascii=False, separators=(",", ":")).encode()
        second = json.dumps({"type": "command", "message_id": 3,
                             "command": invoke(3, "counter", "echo", ["\u00e9"]) | {"resident_only": True}},
                            separators=(",", ":")).encode()
        host.conn.sendall(line + b"\n" + second[:20])
        host.conn.sendall(second[20:] + b"\n")
        # Replies are matched by message ID: the small one may overtake.
        replies = [host.expect("reply") for _ in range(2)]
        results = {reply["message_id"]: reply["reply"]["result"] for reply in replies}
        self.assertEqual(results, {2: big, 3: "\u00e9"})
        # A line whose characters are fewer than its bytes goes out whole,
        # and the next one follows it.
        host.command(4, invoke(4, "counter", "echo", ["\u00e9 again"]), resident_only=True)
        self.assertEqual(host.reply(4)["result"], "\u00e9 again")
        host.command(5, invoke(5, "counter", "echo", ["after"]), resident_only=True)
        self.assertEqual(host.reply(5)["result"], "after")

    def test_lines_after_the_load_line_wait_for_the_attach(self):
        host = self.start(generic=True)
        host.recv()
        load = {"entrypoint": str(self.bundle_path), "environment": {}, "type": "load"}
        attached = {"type": "attached", "supports_residency": True, "protocol": 24}
        host.conn.sendall((json.dumps(load) + "\n" + json.dumps(attached) + "\n").encode())
        self.assertEqual(host._read()["type"], "attach", "the attach line comes first")
        host.wait_residency([])

    def test_customer_environment_reaches_the_actor(self):
        host = self.attached(self.start(extra_env={"OSTREL_CUSTOMER_ENV": json.dumps({"GREETING": "hi"})}))
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "env", ["GREETING"]), resident_only=True)
        self.assertEqual(host.reply(2)["result"], "hi")

    def test_executor_exits_when_the_host_closes(self):
        host = self.attached(self.start())
        host.conn.shutdown(socket.SHUT_RDWR)
        self.assertEqual(host.process.wait(timeout=5), 0)


def run(module_name):
    """Runs one test module; exit status 77 when every test was skipped."""
    suite = unittest.defaultTestLoader.loadTestsFromName(module_name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(run(sys.argv[1]))
