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

    def broken_build(self, files):
        """A copy of the fixture project with `files` written over it, built."""
        work = Path(tempfile.mkdtemp(prefix="ostrel-broken-build-"))
        self.addCleanup(shutil.rmtree, work, True)
        project = work / "project"
        shutil.copytree(PROJECTS / self.project, project)
        for name, text in files.items():
            (project / name).write_text(text)
        (work / "out").mkdir()
        command, env = build_command(self.runtime, project, self.entrypoint, work / "out")
        return subprocess.run(command, env=env, cwd=project, capture_output=True, timeout=60)

    def test_failures_name_the_project_file_and_line(self):
        # (files written over the fixture, the start of standard error's first
        # line, the starts of lines that follow it)
        for files, first, following in self.failures:
            with self.subTest(first):
                done = self.broken_build(files)
                self.assertEqual(done.returncode, 1, done.stderr.decode())
                self.assertEqual(done.stdout.strip(), b"")
                lines = done.stderr.decode().splitlines()
                self.assertTrue(lines and lines[0].startswith(first), done.stderr.decode())
                for start in following:
                    self.assertTrue(any(line.startswith(start) for line in lines[1:]), (start, done.stderr.decode()))

    def test_missing_entry_point_fails_on_standard_error(self):
        done, _ = self.build("src/missing" + Path(self.entrypoint).suffix)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout.strip(), b"")
        self.assertIn(b"missing", done.stderr)


class PythonBuildTest(BuildContract, unittest.TestCase):
    runtime, project, entrypoint, bundle_name = "python", "py", "src/actors.py", "actors.pyz"
    # The packed archive's names (__main__.py, greeting.py) are mapped back to the project's files.
    failures = [
        ({"src/actors.py": "class Greeter:\n    def greet(self:\n        pass\n\nactors = {'greeter': Greeter}\n"},
         "ostrel build: src/actors.py:2: SyntaxError: ", ['  File "src/actors.py", line 2', "    def greet(self:"]),
        ({"src/greeting.py": "GREETING = 1 / 0\n"},
         "ostrel build: src/greeting.py:1: ZeroDivisionError: division by zero",
         ['  File "src/actors.py", line 3, in <module>', "    from greeting import GREETING",
          '  File "src/greeting.py", line 1, in <module>', "    GREETING = 1 / 0"]),
    ]


@unittest.skipUnless(find_bun(), "bun is not installed (run scripts/setup); skipping the bun build tests")
class BunBuildTest(BuildContract, unittest.TestCase):
    runtime, project, entrypoint, bundle_name = "typescript", "ts", "src/actors.ts", "actors.mjs"
    # Bun's own diagnostics with their positions; a throw while the bundle loads
    # is shown through the bundle's source map.
    failures = [
        ({"src/greeting.ts": 'export const greeting: string = ("Hello,";\n'},
         'ostrel build: src/greeting.ts:1:42: error: Expected ")" but found ";"',
         ['export const greeting: string = ("Hello,";', " " * 41 + "^"]),
        ({"src/greeting.ts": 'import { missing } from "./nowhere.ts";\nexport const greeting = missing;\n'},
         'ostrel build: src/greeting.ts:1:25: error: Could not resolve: "./nowhere.ts"', []),
        ({"src/greeting.ts": 'export const greeting = "x";\nthrow new Error("not at load");\n'},
         "ostrel build: Error: not at load", ["    at src/greeting.ts:2:"]),
    ]


if __name__ == "__main__":
    unittest.main()
