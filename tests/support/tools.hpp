// The tools some tests need beyond the Debian packages: bun, which
// scripts/setup installs from npm into the checkout's .tools/ (and cannot
// when npm is out of reach). A test that needs it skips, with the reason,
// when it is missing, as the browser test and the SDK tests do: the same
// place first (.tools/node_modules/.bin, which scripts/dev puts on PATH),
// then PATH. Needs OSTREL_SOURCE_DIR defined for the including test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::testing {

inline constexpr std::string_view kBunMissing =
    "bun is not installed (scripts/setup installs it into .tools/ with npm); this test needs it";

// The bun scripts/dev would run, or nothing when there is none.
inline std::optional<std::filesystem::path> find_bun() {
  const std::filesystem::path local = std::filesystem::path(OSTREL_SOURCE_DIR) / ".tools/node_modules/.bin/bun";
  if (::access(local.c_str(), X_OK) == 0) return local;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / "bun";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace ostrel::testing

// Ends the test as skipped, with the reason, when bun is missing.
#define OSTREL_SKIP_WITHOUT_BUN()                                                      \
  do {                                                                                 \
    if (!::ostrel::testing::find_bun()) GTEST_SKIP() << ::ostrel::testing::kBunMissing; \
  } while (false)
