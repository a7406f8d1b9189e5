"""The bun executor (`sdk/js/host.js` through OSTREL_SDK_HOST) against the fake host."""

import shutil
import unittest

from harness import FIXTURES, ExecutorContract, find_bun


@unittest.skipUnless(find_bun(), "bun is not installed (run scripts/setup); skipping the JavaScript executor tests")
class JsExecutorTest(ExecutorContract, unittest.TestCase):
    runtime = "typescript"

    def bundle(self, directory):
        # A compiled JavaScript bundle is an ES module exporting `actors`.
        path = directory / "actors.mjs"
        shutil.copy(FIXTURES / "js" / "actors.mjs", path)
        return path


if __name__ == "__main__":
    unittest.main()
