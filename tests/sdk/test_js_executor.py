"""The bun executor (`sdk/js/host.js` through OSTREL_SDK_HOST) against the fake host."""

import shutil
import unittest

from harness import FIXTURES, ExecutorContract, find_bun, invoke


@unittest.skipUnless(find_bun(), "bun is not installed (run scripts/setup); skipping the JavaScript executor tests")
class JsExecutorTest(ExecutorContract, unittest.TestCase):
    runtime = "typescript"

    def bundle(self, directory):
        # A compiled JavaScript bundle is an ES module exporting `actors`.
        path = directory / "actors.mjs"
        shutil.copy(FIXTURES / "js" / "actors.mjs", path)
        return path

    def test_a_returned_thenable_is_awaited(self):
        host = self.attached(self.start())
        self.hydrated(host)
        host.command(2, invoke(2, "counter", "thenable"), resident_only=True)
        self.assertEqual(host.reply(2), {"type": "invoked", "result": 7, "sequence": 1, "effects": [],
                                         "sqlite": host.sqlite(1)})
        host.command(3, invoke(3, "counter", "rejectedThenable"), resident_only=True)
        reply = host.reply(3)
        self.assertEqual((reply["type"], reply["code"]), ("failed", "actor_method_failed"))
        self.assertIn("no luck", reply["message"])


if __name__ == "__main__":
    unittest.main()
