// The Python stand-in executor for tests that start a real one: the test
// bundle packed as a zip application, and the environment the host's
// executor launch reads. Needs OSTREL_TEST_PYTHON and OSTREL_TEST_SOURCE_DIR
// defined for the including test, and links ostrel_test_support.
#pragma once

#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace ostrel::testing {

// Packs tests/sdk/fixtures/python/actors.py as `bundle` (its __main__.py),
// with an exact argv and an empty environment: no shell reads the paths.
// True when the pack worked.
inline bool pack_python_test_bundle(const std::filesystem::path& bundle) {
  SubprocessOptions pack;
  pack.argv = {OSTREL_TEST_PYTHON, "-c",
               "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.write(sys.argv[2],'__main__.py'); "
               "z.close()",
               bundle.string(), OSTREL_TEST_SOURCE_DIR "/tests/sdk/fixtures/python/actors.py"};
  pack.clear_env = true;
  return run_to_completion(pack).status == 0;
}

// The variables a host reads to start its executor on `bundle`, set until
// the returned value goes away. The host's start-up reads its own process
// environment (as a deployed host does), so they cannot be handed over in
// any other way; keep the value for the test's whole span.
inline ScopedEnv python_executor_env(const std::filesystem::path& bundle) {
  return ScopedEnv({
      {"PYTHONPATH", OSTREL_TEST_SOURCE_DIR "/sdk/python"},
      {"OSTREL_PYTHON", OSTREL_TEST_PYTHON},
      {"OSTREL_ENTRYPOINT", bundle.string()},
      {"OSTREL_EXECUTOR_RUNTIME", "python"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
  });
}

}  // namespace ostrel::testing
