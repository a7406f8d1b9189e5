"""The executor: `python3 -m ostrel.host [--generic]`.

Connects to the host's socket (OSTREL_EXECUTOR_SOCKET) and speaks the executor
protocol, one JSON message per line. A customer executor loads the bundle named
by OSTREL_ENTRYPOINT and attaches; a generic one (--generic) reports itself warm,
waits for one load message and then attaches.

Threads: the reader runs each command itself when the actor is free, and
writes each line itself when the socket takes it at once. A call that wrote
asks the host to capture its commit and leaves its reply to whichever thread
reads the host's answer, so no thread waits for a capture. Reading moves to a
new thread when the command running on the reader has to wait otherwise (for
a lookup or publication, or for activation) or has run for longer than
INLINE_LIMIT; a command for an actor that is busy gets a thread of its own,
which waits for the actor.
A line the socket does not take at once, and every line after it, goes
through the writer thread in order, so the executor keeps reading while its
writes wait for the host.
"""

import collections
import json
import os
import socket
import sys
import threading
import time
import traceback

from . import PROTOCOL
from .actors import BundleError, Context, Resident, load_bundle, marks_after_call, write_marks

MAX_RESIDENT = 32  # the host refuses longer residency reports
RESIDENCY_INTERVAL = 1.0  # seconds; the host treats a report 5 s old as absent
INLINE_LIMIT = 0.05  # seconds a command may hold the reader before reading moves on
READ_SIZE = 65536  # bytes asked of the socket per read


def log(text):
    print(f"ostrel executor: {text}", file=sys.stderr, flush=True)


# One encoder for every message: json.dumps with options builds a new one
# per call, which costs more than encoding a small message.
_ENCODER = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, allow_nan=False)


_ENCODE_STR = json.encoder.encode_basestring  # the encoder's own, for ensure_ascii=False


def dumps(value):
    # A string (the commonest result) is encoded without the encoder's frame.
    return _ENCODE_STR(value) if type(value) is str else _ENCODER.encode(value)


def dumps_id(value):
    """A message ID or transaction ID: a plain integer is its own text."""
    return str(value) if type(value) is int else dumps(value)


def encode(message):
    return (dumps(message) + "\n").encode("utf-8")


# The decoder's scanner, called directly on a line that is one object and its
# newline: json.loads would first guess the encoding and skip whitespace with
# regular expressions on every line.
_SCAN = json.JSONDecoder().scan_once


def decode_line(line):
    if line[:1] == b"{" and line[-2:] == b"}\n":
        text = line.decode("utf-8", "surrogatepass")
        try:
            value, end = _SCAN(text, 0)
        except (StopIteration, ValueError):
            pass  # json.loads below tells what is wrong
        else:
            if end == len(text) - 1:
                return value
    return json.loads(line)


class LineReader:
    """The host's lines, read straight from the socket: a buffered file over
    the socket runs a Python-level read (with its checks) for each recv."""

    def __init__(self, sock):
        self.recv = sock.recv
        self.buffer = b""

    def readline(self):
        """The next line with its newline; at the end of input what is left
        (b"" once nothing is)."""
        buffer = self.buffer
        end = buffer.find(b"\n") + 1
        if end:
            self.buffer = buffer[end:]
            return buffer[:end]
        parts = [buffer] if buffer else []
        while True:
            chunk = self.recv(READ_SIZE)
            if not chunk:
                self.buffer = b""
                return b"".join(parts)
            end = chunk.find(b"\n") + 1
            if not end:
                parts.append(chunk)  # joined once, when the line is whole
                continue
            if end == len(chunk):
                self.buffer = b""
            else:
                self.buffer = chunk[end:]
                chunk = chunk[:end]
            if parts:
                parts.append(chunk)
                return b"".join(parts)
            return chunk


class Encoded(str):
    """A reply already encoded as JSON text (encoded once, when checked)."""


class Pending:
    """A command whose reply waits for the host's answer to its capture: the
    thread that reads that answer finishes the command, so the thread that
    ran it goes on with other work instead of waiting."""

    def __init__(self, finish, message_id, key_id):
        self.finish = finish  # the host's answer -> the reply; may raise
        self.message_id = message_id
        self.key_id = key_id
        self.lock = None  # the actor's lock, held until the reply is made


class Failure(Exception):
    """Ends a command with a failed reply."""

    def __init__(self, code, message, stack=None):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.stack = stack  # the actor code's own traceback, sent with the reply for the host's log


class Call:
    """One running invoke or websocket_event."""

    def __init__(self, message_id):
        self.message_id = message_id
        self.effects = []
        self.began = False  # its transaction has started


class Executor:
    def __init__(self, sock):
        self.sock = sock
        self.reader = LineReader(sock)
        self.write_lock = threading.Lock()  # guards the backlog and the order of writes
        self.backlog = collections.deque()  # lines (or their rest) for the writer thread, in order
        self.backlog_ready = threading.Condition(self.write_lock)
        self.read_lock = threading.Lock()  # guards the reading fields below
        self.reading_thread = None  # the thread that reads the host's lines
        self.inline_since = None  # when the reading thread started the command it runs
        self.finished = threading.Event()  # reading ended: at the host's close or a failure
        self.read_error = None
        self.attached = threading.Event()
        self.lock = threading.Lock()  # guards the fields below
        self.actor_classes = {}
        self.residents = {}  # actor key tuple -> Resident, in the order they became resident
        self.actor_locks = {}  # actor key tuple -> lock serialising that actor's calls
        self.sequences = {}  # actor key tuple -> last snapshot sequence handed out
        self.waiting = {}  # (completion type, message id) -> [event, answer], or a Pending
        # Actor key tuple -> the commands that came, in order, while the
        # actor's last reply waited for its capture: they run once it is made.
        self.parked = {}
        threading.Thread(target=self._write_loop, daemon=True).start()

    # Writing: a line goes straight to the socket when nothing waits before it
    # and the socket takes it whole without blocking; otherwise it (or its
    # rest) joins the backlog, which the writer thread drains in order.
    def send(self, message):
        self.send_line(encode(message))

    def send_line(self, line):
        with self.write_lock:
            if not self.backlog:
                try:
                    sent = self.sock.send(line, socket.MSG_DONTWAIT)
                except (BlockingIOError, InterruptedError):
                    sent = 0
                except OSError as error:
                    log(f"write failed: {error}")
                    os._exit(1)
                if sent == len(line):
                    return
                line = memoryview(line)[sent:]
            self.backlog.append(line)
            self.backlog_ready.notify()

    def _write_loop(self):
        while True:
            with self.write_lock:
                while not self.backlog:
                    self.backlog_ready.wait()
                line = self.backlog[0]
            try:
                self.sock.sendall(line)
            except OSError as error:
                log(f"write failed: {error}")
                os._exit(1)
            with self.write_lock:
                self.backlog.popleft()

    def read_message(self):
        line = self.reader.readline()
        if not line:
            return None
        return decode_line(line)

    # Start-up.
    def warm(self):
        self.send({"type": "warm", "protocol": PROTOCOL})
        load = self.read_message()
        if load is None:
            raise BundleError("host closed the connection before the load message")
        if not isinstance(load, dict) or load.get("type") != "load":
            raise BundleError("expected a load message after warm")
        os.environ.update(load.get("environment") or {})
        return load["entrypoint"]

    def attach(self, entrypoint):
        self.actor_classes = load_bundle(entrypoint)
        self.send({"type": "attach", "protocol": PROTOCOL, "actor_names": sorted(self.actor_classes)})

    # Reading: starts on the calling thread; returns when the host closes the
    # connection and raises what ended reading otherwise, whichever thread
    # reads by then.
    def serve(self):
        with self.read_lock:
            self.reading_thread = threading.current_thread()
        threading.Thread(target=self._watch_reader, daemon=True).start()
        self._read_loop()
        self.finished.wait()
        if self.read_error is not None:
            raise self.read_error
        return 0

    def _read_loop(self):
        me = threading.current_thread()
        readline = self.reader.readline
        try:
            while True:
                line = readline()
                if not line:
                    break
                message = decode_line(line)
                if not isinstance(message, dict):
                    raise ValueError("host sent a line that is not a JSON object")
                if message.get("type") == "command":
                    if not self._run_inline(message, me):
                        return  # reading moved to another thread while a command ran here
                elif not self._take(message):
                    return
        except BaseException as error:
            self.read_error = error
        self.finished.set()

    def _move_reading(self, thread):
        """Hands reading to a new thread when `thread` reads and is running a
        command: that command is about to wait, or has run too long."""
        with self.read_lock:
            if self.reading_thread is not thread or self.inline_since is None:
                return
            self.inline_since = None
            successor = threading.Thread(target=self._read_loop, daemon=True)
            self.reading_thread = successor
        successor.start()

    def _before_waiting(self):
        self._move_reading(threading.current_thread())

    def _watch_reader(self):
        while not self.finished.is_set():
            time.sleep(INLINE_LIMIT)
            with self.read_lock:
                thread, since = self.reading_thread, self.inline_since
            if since is not None and time.monotonic() - since >= INLINE_LIMIT:
                self._move_reading(thread)

    def _run_inline(self, message, me=None):
        """Runs a command on the reading thread (`me`, when the caller knows
        it) when its actor is free; false when reading moved to another
        thread meanwhile."""
        command = message.get("command") or {}
        key = command.get("actor") or {}
        cls = self.actor_classes.get(key.get("actor_name"))
        # An unknown actor is refused at once, with no lock of its own.
        if cls is not None:
            key_id = (key.get("project_id"), key.get("actor_name"), key.get("actor_id"))  # as _key_id
            lock = self.actor_locks.get(key_id) or self.actor_lock(key_id)
            if self.parked:
                with self.lock:
                    queue = self.parked.get(key_id)
                    if queue is not None:
                        queue.append(message)
                        return True
            if not lock.acquire(blocking=False):
                threading.Thread(target=self._run_command, args=(message,), daemon=True).start()
                return True
        else:
            key_id = lock = None
        if me is None:
            me = threading.current_thread()
        read_lock = self.read_lock
        with read_lock:
            self.inline_since = time.monotonic()
        try:
            self._command(message.get("message_id"), command, key, cls, lock, key_id)
        finally:
            with read_lock:
                still_reading = self.reading_thread is me
                if still_reading:
                    self.inline_since = None
        return still_reading

    def _take(self, message):
        """A message other than a command; false when reading moved to
        another thread while a command ran here."""
        kind = message.get("type")
        if kind == "attached":
            if not self.attached.is_set():
                self.attached.set()
                threading.Thread(target=self._report_residency_loop, daemon=True).start()
        elif kind in ("sqlite_committed", "socket_connections", "socket_effects_published"):
            with self.lock:
                slot = self.waiting.pop((kind, message.get("message_id")), None)
            if slot is None:
                log(f"unexpected {kind} for message {message.get('message_id')}")
                return True
            if isinstance(slot, Pending):
                return self._finish_pending(slot, message)
            slot[1] = message
            slot[0].set()
        else:
            log(f"ignoring host message of type {kind!r}")
        return True

    # Requests to the host on behalf of a running command.
    def request(self, kind, completion, message_id, fields):
        slot = [threading.Event(), None]
        with self.lock:
            self.waiting[(completion, message_id)] = slot
        self.send({"type": kind, "message_id": message_id, **fields})
        self._before_waiting()
        slot[0].wait()
        return slot[1]

    def call_service(self, call, kind, fields):
        completion = {"get_connections": "socket_connections", "socket_effects": "socket_effects_published"}[kind]
        answer = self.request(kind, completion, call.message_id, fields)
        if "error" in answer:
            raise RuntimeError(f"{kind} failed: {answer['error']}")
        return answer

    # Residency.
    def residency(self):
        with self.lock:
            return [dict(resident.key) for resident in self.residents.values()]

    def report_residency(self):
        if self.attached.is_set():
            self.send({"type": "residency", "actors": self.residency()})

    def _report_residency_loop(self):
        while True:
            self.report_residency()
            time.sleep(RESIDENCY_INTERVAL)

    def make_resident(self, key, cls, sqlite):
        resident = Resident(key, cls, sqlite.get("path"), sqlite.get("txid", 0),
                            lambda r: Context(r, self.call_service))
        resident.used = time.monotonic()
        key_id = resident.key_id = _key_id(key)
        with self.lock:
            old = self.residents.pop(key_id, None)
            self.residents[key_id] = resident
            # Beyond the limit, drop the least recently used idle actors.
            idle = sorted((r.used, k) for k, r in self.residents.items()
                          if k != key_id and not self.actor_lock(k).locked())
            excess = max(0, len(self.residents) - MAX_RESIDENT)
            dropped = [self.residents.pop(k) for _, k in idle[:excess]]
        for stale in filter(None, [old, *dropped]):
            stale.close()
        self.report_residency()
        return resident

    def drop_resident(self, key):
        with self.lock:
            resident = self.residents.pop(_key_id(key), None)
        if resident is not None:
            resident.close()
            self.report_residency()

    def resident(self, key_id):
        # One dictionary read, atomic as it is: no lock needed.
        resident = self.residents.get(key_id)
        if resident is not None:
            resident.used = time.monotonic()
        return resident

    def actor_lock(self, key_id):
        # Called with self.lock held or not; dict.setdefault is atomic enough here.
        lock = self.actor_locks.get(key_id)
        return lock if lock is not None else self.actor_locks.setdefault(key_id, threading.Lock())

    # Commands: exactly one reply each.
    def _run_command(self, message):
        command = message.get("command") or {}
        key = command.get("actor") or {}
        self._command(message.get("message_id"), command, key, self.actor_classes.get(key.get("actor_name")))

    def _command(self, message_id, command, key, cls, held=None, key_id=None):
        """`key`: the command's actor key; `cls`: its actor class, if the
        bundle has one; `held`: the actor's lock, already taken for this
        command; `key_id`: the actor's key as _key_id gives it, when known."""
        try:
            reply = self.execute(message_id, command, key, cls, held, key_id)
        except Failure as failure:
            reply = _failed(failure)
        except Exception as error:  # a fault of this executor, still answered
            reply = _executor_error(error)
        if isinstance(reply, Pending):
            return  # replied to when the host answers
        self._send_reply(message_id, reply)

    def _finish_pending(self, pending, answer):
        """Makes and sends the reply that waited for the host's `answer`, then
        runs the actor's commands that came meanwhile; false when reading
        moved to another thread while one of them ran here."""
        try:
            reply = pending.finish(answer)
        except Failure as failure:
            reply = _failed(failure)
        except Exception as error:
            reply = _executor_error(error)
        finally:
            with self.lock:
                queue = self.parked.pop(pending.key_id, [])
            pending.lock.release()
        self._send_reply(pending.message_id, reply)
        for at, message in enumerate(queue):
            if not self._run_inline(message):
                # Another thread reads now: the rest wait for the actor on a thread of their own.
                threading.Thread(target=self._run_in_order, args=(queue[at + 1:],), daemon=True).start()
                return False
        return True

    def _run_in_order(self, messages):
        for message in messages:
            self._run_command(message)

    def _send_reply(self, message_id, reply):
        try:
            if isinstance(reply, Encoded):
                line = ('{"type":"reply","message_id":' + dumps_id(message_id) + ',"reply":' + reply + "}\n").encode("utf-8")
            else:
                line = encode({"type": "reply", "message_id": message_id, "reply": reply})
        except (TypeError, ValueError, UnicodeError) as error:
            line = encode({"type": "reply", "message_id": message_id,
                           "reply": {"type": "failed", "code": "actor_method_failed",
                                     "message": f"result is not JSON: {error}"}})
        self.send_line(line)

    def execute(self, message_id, command, key, cls, held=None, key_id=None):
        if cls is None:
            raise Failure("actor_not_found", f"bundle has no actor named {key.get('actor_name')!r}")
        if key_id is None:
            key_id = _key_id(key)
        if held is None:
            lock = self.actor_lock(key_id)
            lock.acquire()
        else:
            lock = held
        kind = command.get("type")
        reply = None
        try:
            if kind == "invoke" or kind == "websocket_event":
                resident = self.resident(key_id)
                sqlite = command.get("sqlite")
                if resident is None or (sqlite and sqlite.get("path") != resident.path):
                    if command.get("resident_only"):
                        return {"type": "state_required"}
                    if not sqlite:
                        raise Failure("actor_state_missing", "the actor is not resident and no SQLite state was given")
                    try:
                        resident = self.make_resident(key, cls, sqlite)
                    except Exception as error:
                        raise Failure("hydration_failed", f"{type(error).__name__}: {error}")
                reply = self.run_call(message_id, kind, command, resident)
                return reply  # a Pending reply keeps the actor busy until it is made
            if kind == "hydrate":
                try:
                    self.make_resident(key, cls, command.get("sqlite") or {})
                except Exception as error:
                    raise Failure("hydration_failed", f"{type(error).__name__}: {error}")
                return {"type": "hydrated"}
            if kind == "evict":
                self.drop_resident(key)
                return {"type": "evicted"}
            raise Failure("unknown_command", f"unknown command type {kind!r}")
        finally:
            if not isinstance(reply, Pending):
                lock.release()

    def run_call(self, message_id, kind, command, resident):
        call = Call(message_id)
        db = resident.db
        # The marks left by the previous call that succeeded: only calls
        # change this database. Any failure makes the next call read them.
        before = (resident.marks or write_marks(db)) if db else None
        resident.marks = None
        resident.context.call = call
        try:
            if db and resident.raw_sql:
                # The actor holds the connection and may use it without the
                # context: the transaction cannot wait for the context's first use.
                call.began = True
                db.execute("BEGIN")
            try:
                result = self.dispatch(kind, command, resident.instance)
                body = _require_json(result, call.effects)
            except BaseException:
                if call.began and db.in_transaction:
                    db.execute("ROLLBACK")
                raise
            if call.began and db.in_transaction:
                try:
                    db.execute("COMMIT")
                except Exception as error:
                    if db.in_transaction:
                        db.execute("ROLLBACK")
                    raise Failure("actor_method_failed", f"commit failed: {error}")
        finally:
            resident.context.call = None
        # A call that never used the database left it as it was.
        after = marks_after_call(resident, before) if call.began else before
        if db and after != before:
            return self.capture(message_id, resident,
                                lambda txid: self.call_reply(kind, resident, body, after, txid))
        return self.call_reply(kind, resident, body, after, resident.txid)

    def call_reply(self, kind, resident, body, marks, txid):
        """The reply of a call that succeeded, at the transaction ID `txid`."""
        resident.txid = txid
        resident.marks = marks
        # Only this actor's calls touch its entry, and they run one at a time.
        key_id = resident.key_id
        sequence = self.sequences.get(key_id, 0) + 1
        self.sequences[key_id] = sequence
        # The SQLite position as encoded when it last changed.
        if type(txid) is not int or resident.sqlite_txid != txid:
            path = ',"path":' + dumps(resident.path) if resident.path else ""
            resident.sqlite_text = '{"txid":' + dumps_id(txid) + path + "}"
            resident.sqlite_txid = txid if type(txid) is int else None
        # The result and effects as encoded when checked, before the commit.
        result_text, effects_text = body
        tail = ',"effects":' + effects_text + ',"sequence":' + str(sequence) + ',"sqlite":' + resident.sqlite_text + "}"
        if kind == "invoke":
            return Encoded('{"type":"invoked","result":' + result_text + tail)
        return Encoded('{"type":"websocket_handled"' + tail)

    def capture(self, message_id, resident, then):
        """Has the host capture the committed transaction and returns the
        Pending reply that `then(txid)` makes once the host answers; a failed
        capture fails the call and drops the actor, whose database is now
        ahead of what the host holds."""
        def captured(answer):
            if "error" in answer or "txid" not in answer:
                self.drop_resident(resident.key)
                raise Failure("sqlite_commit_failed", answer.get("error", "host captured no transaction"))
            return then(answer["txid"])

        # The command's thread holds the actor's lock; whichever thread reads
        # the answer finishes the command and lets the lock go. Both are
        # registered before the host hears of the commit, so the actor's next
        # command, once the host may send it, finds its place in the queue.
        pending = Pending(captured, message_id, resident.key_id)
        pending.lock = self.actor_lock(pending.key_id)
        with self.lock:
            self.waiting[("sqlite_committed", message_id)] = pending
            self.parked[pending.key_id] = []  # until the reply is made, the actor's next commands wait here
        # The method is done and its state committed: the host may send one
        # more call, which waits for this actor until the capture is answered.
        mid = dumps_id(message_id)
        ready = ('{"type":"ready_for_invocation","message_id":' + mid + "}\n").encode("utf-8")
        commit = ('{"type":"commit_sqlite","message_id":' + mid + "}\n").encode("utf-8")
        if self.attached.is_set():
            self.send_line(ready + commit)  # one write for both
            return pending
        self.send_line(ready)
        self._before_waiting()
        self.attached.wait()  # the host refuses commits before it activates us
        self.send_line(commit)
        return pending

    def dispatch(self, kind, command, instance):
        if kind == "invoke":
            method = command.get("method") or ""
            target = None if method.startswith("_") else getattr(instance, method, None)
            if target is None:
                raise Failure("method_not_found", f"actor has no method {method!r}")
            if not callable(target):
                raise Failure("method_not_callable", f"actor member {method!r} is not a method")
            return _guarded(target, command.get("args") or [], "actor_method_failed")
        event = command.get("event") or {}
        connections = command.get("connections") or []
        event_type = event.get("type")
        if event_type == "connect":
            handler, args = "on_connect", [event.get("connection")]
        elif event_type == "message":
            connection = next((c for c in connections if c.get("id") == event.get("connection_id")),
                              {"id": event.get("connection_id"), "metadata": None, "tags": []})
            handler, args = "on_message", [connection, event.get("message")]
        elif event_type == "disconnect":
            handler, args = "on_disconnect", [event.get("connection"), event.get("code"),
                                               event.get("reason"), event.get("was_clean")]
        else:
            raise Failure("actor_socket_failed", f"unknown socket event {event_type!r}")
        target = getattr(instance, handler, None)
        if target is None:
            return None  # no handler: the event is accepted and changes nothing
        return _guarded(target, args, "actor_socket_failed")


def _failed(failure):
    reply = {"type": "failed", "code": failure.code, "message": failure.message}
    if failure.stack is not None:
        reply["stack"] = failure.stack
    return reply


def _executor_error(error):
    return {"type": "failed", "code": "executor_error", "message": f"{type(error).__name__}: {error}"}


def _guarded(function, args, code):
    try:
        return function(*args)
    except Failure:
        raise
    except Exception as error:
        # The traceback from the actor's own frame on (this one left out).
        trace = "".join(traceback.format_exception(type(error), error, error.__traceback__.tb_next)).rstrip("\n")
        raise Failure(code, f"{type(error).__name__}: {error}", trace)


def _require_json(result, effects):
    """The JSON texts of result and effects."""
    try:
        return dumps(result), (dumps(effects) if effects else "[]")
    except (TypeError, ValueError, UnicodeError) as error:
        raise Failure("actor_method_failed", f"result or socket effects are not JSON: {error}")


def _key_id(key):
    return (key.get("project_id"), key.get("actor_name"), key.get("actor_id"))


def main(argv):
    generic = "--generic" in argv or os.environ.get("OSTREL_GENERIC_EXECUTOR") == "1"
    path = os.environ.get("OSTREL_EXECUTOR_SOCKET")
    if not path:
        log("OSTREL_EXECUTOR_SOCKET is not set")
        return 2
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
    except OSError as error:
        log(f"cannot connect to {path}: {error}")
        return 1
    executor = Executor(sock)
    try:
        if generic:
            entrypoint = executor.warm()
        else:
            entrypoint = os.environ.get("OSTREL_ENTRYPOINT")
            if not entrypoint:
                raise BundleError("OSTREL_ENTRYPOINT is not set")
            os.environ.update(json.loads(os.environ.get("OSTREL_CUSTOMER_ENV") or "{}"))
        executor.attach(entrypoint)
    except Exception as error:
        log(f"cannot load actor code: {type(error).__name__}: {error}")
        return 1
    try:
        return executor.serve()
    except (ValueError, OSError) as error:
        log(f"connection to the host failed: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
