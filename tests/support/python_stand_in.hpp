// The Python stand-in executor for tests that start a real one: the test
// bundle packed as a zip application, and the environment the host's
// executor launch reads. Needs OSTREL_TEST_PYTHON and OSTREL_TEST_SOURCE_DIR
// defined for the including test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrel::testing {

// Packs tests/sdk/fixtures/python/actors.py as `bundle` (its __main__.py)
// and points the executor environment at it. True when the pack worked.
inline bool use_python_test_bundle(const std::filesystem::path& bundle) {
  const std::string pack = std::string(OSTREL_TEST_PYTHON) +
                           " -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                           "z.write(sys.argv[2],'__main__.py'); z.close()\" " +
                           bundle.string() + " " OSTREL_TEST_SOURCE_DIR "/tests/sdk/fixtures/python/actors.py";
  if (std::system(pack.c_str()) != 0) return false;
  ::setenv("PYTHONPATH", OSTREL_TEST_SOURCE_DIR "/sdk/python", 1);
  ::setenv("OSTREL_PYTHON", OSTREL_TEST_PYTHON, 1);
  ::setenv("OSTREL_ENTRYPOINT", bundle.c_str(), 1);
  ::setenv("OSTREL_EXECUTOR_RUNTIME", "python", 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  return true;
}

}  // namespace ostrel::testing
