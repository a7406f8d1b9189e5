/*
 * Checks how the I/O thread count is read from an environment map, so the process's own
 * environment is not touched. An unset variable gives one thread; a set one must be an integer
 * from 1 to 256, and each refusal names the variable.
 */
#include "core/env_config.hpp"

#include <gtest/gtest.h>

namespace ostrel::config {
namespace {

TEST(IoThreads, DefaultsToOneAndNamesTheVariableInEveryRefusal) {
  const EnvMap unset;
  ASSERT_TRUE(io_threads(EnvSource::of(unset)));
  EXPECT_EQ(*io_threads(EnvSource::of(unset)), 1u);

  struct Case {
    std::string value;
    std::optional<unsigned> threads;
    std::string error;
  };
  // 256 is the last accepted value. An empty value is refused, unlike an unset variable, which
  // takes the default.
  const Case cases[] = {
      {"4", 4u, ""},
      {"256", 256u, ""},
      {"257", std::nullopt, "OSTREL_IO_THREADS is too large"},
      {"0", std::nullopt, "OSTREL_IO_THREADS must be positive"},
      {"two", std::nullopt, "OSTREL_IO_THREADS must be an integer number of threads: invalid digit found in string"},
      {"", std::nullopt, "OSTREL_IO_THREADS must be an integer number of threads: cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    const EnvMap env{{"OSTREL_IO_THREADS", c.value}};
    Result<unsigned> read = io_threads(EnvSource::of(env));
    if (c.threads) {
      ASSERT_TRUE(read) << c.value << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.threads) << c.value;
    } else {
      ASSERT_FALSE(read) << c.value;
      EXPECT_EQ(read.error().to_string(), c.error) << c.value;
    }
  }
}

}  // namespace
}  // namespace ostrel::config
