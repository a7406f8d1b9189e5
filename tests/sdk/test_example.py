"""The example project (examples/counter-chat, and its Python twin) built by
the local build modules and run by the executors against the fake host: the
counter's table, and the room's socket handlers."""

import json
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import ROOT, FakeHost, find_bun, invoke, key
from test_build import build_command

EXAMPLE = ROOT / "examples" / "counter-chat"


def person(conn_id, metadata):
    return {"id": conn_id, "metadata": metadata, "tags": []}


class ExampleContract:
    runtime = project = entrypoint = bundle_name = None

    def setUp(self):
        output = Path(tempfile.mkdtemp(prefix="ostrel-example-"))
        self.addCleanup(shutil.rmtree, output, True)
        command, env = build_command(self.runtime, self.project, self.entrypoint, output)
        done = subprocess.run(command, env=env, cwd=self.project, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.contract = json.loads(done.stdout)
        self.host = FakeHost(self.runtime, output / self.bundle_name)
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.expect("attach")["actor_names"], ["Counter", "Room"])
        self.host.send({"type": "attached", "supports_residency": True, "protocol": 24})
        self.message_id = 0
        self.txid = 1

    def hydrate(self, name):
        self.message_id += 1
        self.host.command(self.message_id, {"type": "hydrate", "actor": key(name)}, sqlite=self.host.sqlite(self.txid))
        self.assertEqual(self.host.reply(self.message_id), {"type": "hydrated"})

    def call(self, command, writes):
        """Sends a command to a resident actor, captures its commit when it writes, returns the reply."""
        self.message_id += 1
        self.host.command(self.message_id, command, resident_only=True)
        if writes:
            self.host.expect("ready_for_invocation", message_id=self.message_id)
            self.host.expect("commit_sqlite", message_id=self.message_id)
            self.txid += 1
            self.host.send({"type": "sqlite_committed", "message_id": self.message_id, "txid": self.txid})
        reply = self.host.reply(self.message_id)
        self.assertEqual(reply["sqlite"], self.host.sqlite(self.txid), reply)
        return reply

    def socket_event(self, event, writes, connections):
        command = {"type": "websocket_event", "request_id": f"r{self.message_id + 1}", "actor": key("Room"),
                   "event": event, "connections": connections}
        reply = self.call(command, writes)
        self.assertEqual(reply["type"], "websocket_handled", reply)
        return reply["effects"]

    def test_contract_lists_the_public_methods(self):
        methods = {a["actorName"]: sorted(m["name"] for m in a["rpc"]["methods"]) for a in self.contract["actors"]}
        self.assertEqual(methods, {"Counter": ["get", "increment"], "Room": ["messages"]})

    def test_counter_adds_in_its_table(self):
        self.hydrate("Counter")
        self.assertEqual(self.call(invoke(0, "Counter", "get"), writes=True)["result"], 0)  # creates the table
        results = [self.call(invoke(0, "Counter", "increment", [n]), writes=True)["result"] for n in (1, 1, 5)]
        self.assertEqual(results, [1, 2, 7])
        self.assertEqual(self.call(invoke(0, "Counter", "get"), writes=False)["result"], 7)
        rows = self.host.db.execute("SELECT id, value FROM counter").fetchall()
        self.assertEqual(rows, [(1, 7)])

    def test_room_admits_counts_broadcasts_and_rejects_banned_tickets(self):
        self.hydrate("Room")
        alice = person("c-alice", {"user": "alice"})
        self.assertEqual(self.socket_event({"type": "connect", "connection": alice}, writes=True, connections=[alice]), [
            {"type": "set_auto_response", "request": "ping", "response": "pong"},
            {"type": "state_snapshot", "connection_id": "c-alice", "state": {"messages": 0}}])
        effects = self.socket_event({"type": "message", "connection_id": "c-alice",
                                     "message": {"type": "text", "data": "hello"}}, writes=True,
                                    connections=[alice])
        self.assertEqual(len(effects), 2, effects)
        broadcast, update = effects
        self.assertEqual((broadcast["type"], broadcast["except_connection_ids"], broadcast["tags"]),
                         ("broadcast", [], []))
        self.assertEqual(json.loads(broadcast["message"]["data"]),
                         {"type": "message", "from": "alice", "text": "hello", "messages": 1})
        self.assertEqual(update, {"type": "state_update", "changes": {"messages": 1}, "removed": []})
        # A newcomer sees the count; a banned ticket is refused with the reason.
        bob = person("c-bob", {"user": "bob"})
        self.assertEqual(self.socket_event({"type": "connect", "connection": bob}, writes=False,
                                           connections=[alice, bob])[1]["state"],
                         {"messages": 1})
        banned = person("c-eve", {"user": "eve", "ban": True})
        self.assertEqual(self.socket_event({"type": "connect", "connection": banned}, writes=False,
                                           connections=[alice, bob, banned]), [
            {"type": "reject", "connection_id": "c-eve", "code": 4003, "reason": "banned from this room"}])
        self.assertEqual(self.call(invoke(0, "Room", "messages"), writes=False)["result"], 1)


class PythonExampleTest(ExampleContract, unittest.TestCase):
    runtime, project, entrypoint, bundle_name = "python", EXAMPLE / "python", "src/actors.py", "actors.pyz"


@unittest.skipUnless(find_bun(), "bun is not installed (run scripts/setup); skipping the TypeScript example")
class TypeScriptExampleTest(ExampleContract, unittest.TestCase):
    runtime, project, entrypoint, bundle_name = "typescript", EXAMPLE, "src/actors.ts", "actors.mjs"


if __name__ == "__main__":
    unittest.main()
