"""The local build modules (`python3 -m ostrel.build`, bun's compiler/deployment-build.js):
the contract on standard output, and a bundle the executor runs."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from harness import FIXTURES, ROOT, FakeHost, find_bun, invoke, key

BUN_LOADER = ("await import(new URL('compiler/deployment-build.js', "
              "import.meta.resolve(process.env.OSTREL_SDK_HOST ?? 'ostrel/host')).href)")
PROJECTS = FIXTURES / "projects"


def build_command(runtime, project, entrypoint, output):
    """The development runtime's build command line and environment."""
    env = dict(os.environ)
    if runtime == "python":
        env["PYTHONPATH"] = str(ROOT / "sdk" / "python")
        command = [os.environ.get("OSTREL_PYTHON", sys.executable), "-m", "ostrel.build"]
    else:
        env["OSTREL_SDK_HOST"] = str(ROOT / "sdk" / "js" / "host.js")
        command = [find_bun(), "--eval", BUN_LOADER, "ostrel-build"]
    return command + [str(project), entrypoint, str(output), "local"], env


class BuildContract:
    runtime = None
    project = None
    entrypoint = None
    bundle_name = None

    def build(self, entrypoint=None):
        output = Path(tempfile.mkdtemp(prefix="ostrel-build-"))
        self.addCleanup(shutil.rmtree, output, True)
        command, env = build_command(self.runtime, PROJECTS / self.project, entrypoint or self.entrypoint, output)
        done = subprocess.run(command, env=env, cwd=PROJECTS / self.project, capture_output=True, timeout=60)
        return done, output / self.bundle_name

    def test_build_prints_the_contract_and_the_executor_runs_the_bundle(self):
        done, bundle = self.build()
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        contract = json.loads(done.stdout)  # exactly one JSON document
        self.assertEqual(contract["version"], 1)
        [actor] = contract["actors"]
        self.assertEqual((actor["actorName"], actor["socket"]["actorName"]), ("greeter", "greeter"))
        methods = {m["name"]: [(p["name"], p["optional"], p["rest"]) for p in m["parameters"]]
                   for m in actor["rpc"]["methods"]}
        self.assertEqual(methods, {"greet": [("name", False, False), ("punctuation", True, False)],
                                   "tally": [("names", False, True)]})
        self.assertTrue(bundle.is_file())

        host = FakeHost(self.runtime, bundle)
        self.addCleanup(host.close)
        self.assertEqual(host.expect("attach")["actor_names"], ["greeter"])
        host.send({"type": "attached", "supports_residency": True, "protocol": 24})
        host.command(1, {"type": "hydrate", "actor": key("greeter")}, sqlite=host.sqlite(1))
        self.assertEqual(host.reply(1), {"type": "hydrated"})
        host.command(2, invoke(2, "greeter", "greet", ["Ada"]), resident_only=True)
        host.expect("ready_for_invocation", message_id=2)
        host.expect("commit_sqlite", message_id=2)
        host.send({"type": "sqlite_committed", "message_id": 2, "txid": 2})
        self.assertEqual(host.reply(2)["result"], "Hello, Ada!")

    def test_missing_entry_point_fails_on_standard_error(self):
        done, _ = self.build("src/missing" + Path(self.entrypoint).suffix)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout.strip(), b"")
        self.assertIn(b"missing", done.stderr)


class PythonBuildTest(BuildContract, unittest.TestCase):
    runtime, project, entrypoint, bundle_name = "python", "py", "src/actors.py", "actors.pyz"


@unittest.skipUnless(find_bun(), "bun is not installed (run scripts/setup); skipping the bun build tests")
class BunBuildTest(BuildContract, unittest.TestCase):
    runtime, project, entrypoint, bundle_name = "typescript", "ts", "src/actors.ts", "actors.mjs"


if __name__ == "__main__":
    unittest.main()
