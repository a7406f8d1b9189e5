// The public API's settings from the environment.
#include "control_plane/api_settings.hpp"

#include <gtest/gtest.h>

namespace ostrel::control_plane::public_api {
namespace {
namespace api_settings_test {

using namespace std::chrono_literals;

TEST(ApiSettings, DefaultsAndBounds) {
  // An empty map stands for an environment with neither variable set, so both fields must come
  // from the defaults.
  const config::EnvMap none;
  const ApiSettings defaults = api_settings(config::EnvSource::of(none)).value();
  // 1 << 31 is 2147483648, also the largest value the table accepts: the default is the maximum,
  // and the setting can just lower it.
  EXPECT_EQ(defaults.body_limit, std::uint64_t{1} << 31);  // the spool's cap, as before the setting
  EXPECT_EQ(defaults.host_answer_timeout, 300000ms);

  struct Case {
    std::string name;
    std::string value;
    std::string outcome;  // "ok" or the error
  };
  // Each range is tried at both ends, on the last accepted value and the first refused one.
  const Case cases[] = {
      {"OSTREL_PUBLIC_BODY_LIMIT_BYTES", "1", "ok"},
      {"OSTREL_PUBLIC_BODY_LIMIT_BYTES", "2147483648", "ok"},
      {"OSTREL_PUBLIC_BODY_LIMIT_BYTES", "0", "OSTREL_PUBLIC_BODY_LIMIT_BYTES must be between 1 and 2147483648"},
      {"OSTREL_PUBLIC_BODY_LIMIT_BYTES", "2147483649",
       "OSTREL_PUBLIC_BODY_LIMIT_BYTES must be between 1 and 2147483648"},
      {"OSTREL_PUBLIC_BODY_LIMIT_BYTES", "1k",
       "OSTREL_PUBLIC_BODY_LIMIT_BYTES must be an integer: invalid digit found in string"},
      {"OSTREL_HOST_ANSWER_TIMEOUT_MS", "1", "ok"},
      {"OSTREL_HOST_ANSWER_TIMEOUT_MS", "86400000", "ok"},
      {"OSTREL_HOST_ANSWER_TIMEOUT_MS", "0", "OSTREL_HOST_ANSWER_TIMEOUT_MS must be positive"},
      {"OSTREL_HOST_ANSWER_TIMEOUT_MS", "86400001", "OSTREL_HOST_ANSWER_TIMEOUT_MS is too large"},
  };
  // Just one variable is set per row, so the outcome depends on that variable alone, and a failed
  // row does not stop the next.
  for (const Case& c : cases) {
    const config::EnvMap env = {{c.name, c.value}};
    const Result<ApiSettings> settings = api_settings(config::EnvSource::of(env));
    EXPECT_EQ(settings ? std::string("ok") : settings.error().to_string(), c.outcome) << c.name << "=" << c.value;
  }
  // With both set, each must land in its own field, and 2500 must be read as milliseconds.
  const config::EnvMap set = {{"OSTREL_PUBLIC_BODY_LIMIT_BYTES", "4096"}, {"OSTREL_HOST_ANSWER_TIMEOUT_MS", "2500"}};
  const ApiSettings read = api_settings(config::EnvSource::of(set)).value();
  EXPECT_EQ(read.body_limit, 4096u);
  EXPECT_EQ(read.host_answer_timeout, 2500ms);
}

}  // namespace api_settings_test
}  // namespace
}  // namespace ostrel::control_plane::public_api
