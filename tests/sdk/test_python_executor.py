"""The Python executor (`python3 -m ostrel.host`) against the fake host."""

import unittest
import zipfile

from harness import FIXTURES, ExecutorContract


class PythonExecutorTest(ExecutorContract, unittest.TestCase):
    runtime = "python"

    def bundle(self, directory):
        # A compiled Python bundle is a zip archive whose __main__ defines `actors`.
        path = directory / "actors.pyz"
        with zipfile.ZipFile(path, "w") as archive:
            archive.write(FIXTURES / "python" / "actors.py", "__main__.py")
        return path


if __name__ == "__main__":
    unittest.main()
