/*
 * Runs command lines and environment values through the program's parser and checks what comes
 * back: parsed options, with dev set only for the dev subcommand, or an exit with a status and
 * text. Small helpers add the leading arguments and unpack that variant. Because dev options fall
 * back to environment variables, tests that depend on them first clear those variables and hold
 * the scoped environment in a local while they parse. The last test checks separately how the
 * process role is chosen from its own variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "main.hpp"
#include "support/scoped_env.hpp"

namespace ostrel {
namespace {

using control_plane::local::DevOptions;
using control_plane::local::DevStorage;

using testing::ScopedEnv;

const std::vector<std::string> kDevVars = {"OSTREL_PROJECT_ID", "OSTREL_SECRET", "OSTREL_PROJECT", "OSTREL_PORT",
                                           "OSTREL_DATA_DIR", "OSTREL_ENTRYPOINT", "OSTREL_STORAGE"};

// A variable named in set is listed twice, first as unset and then with its value, so this relies
// on the entries being applied in order, the later one winning.
ScopedEnv clean_dev_env(std::vector<std::pair<std::string, std::optional<std::string>>> set = {}) {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  for (const auto& v : kDevVars) vars.emplace_back(v, std::nullopt);
  for (auto& s : set) vars.push_back(s);
  return ScopedEnv(vars);
}

// Puts the program's name in front, as in a real argument list, so tests write only what follows
// it.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ostrel");
  return parse_cli(args);
}

// If the line ends in an exit, the test fails with that exit's text and default options are
// returned, so the caller's checks can still run.
DevOptions dev_options(std::vector<std::string> args) {
  args.insert(args.begin(), "dev");
  auto r = parse(args);
  if (auto* e = std::get_if<CliExit>(&r)) ADD_FAILURE() << e->output;
  auto* cli = std::get_if<Cli>(&r);
  if (!cli || !cli->dev) return {};
  return *cli->dev;
}

// A line that parsed gives -1, which matches neither 0 for help nor 2 for a usage error, so a
// wrongly accepted line fails the check.
int exit_status(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  auto* e = std::get_if<CliExit>(&r);
  return e ? e->status : -1;
}

TEST(Cli, WithoutSubcommandIsProcessRoleMode) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_FALSE(std::get<Cli>(r).dev);
}

TEST(Cli, HelpVersionAndInvalidLines) {
  auto env = clean_dev_env();
  auto v = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(v));
  EXPECT_EQ(std::get<CliExit>(v).status, 0);
  EXPECT_EQ(std::get<CliExit>(v).output, "ostrel 0.8.0\n");
  EXPECT_EQ(exit_status({"--help"}), 0);
  EXPECT_EQ(exit_status({"dev", "--help"}), 0);
  EXPECT_EQ(exit_status({"help"}), 0);
  struct Case {
    std::vector<std::string> args;
  };
  // Several rows sit just past a limit: 65536 is one above the highest port, and 2147483648 one
  // above the largest 32-bit int. Storage names must match in case, and --watch is a bare flag
  // that takes no value, not even true.
  const Case invalid[] = {
      {{"--bogus"}},
      {{"dev", "--port", "65536"}},
      {{"dev", "--port", "-1"}},
      {{"dev", "--storage", "GCS"}},
      {{"dev", "--storage", "Local"}},
      {{"dev", "--watch=yes"}},
      {{"dev", "--watch=true"}},
      {{"dev", "--ready-fd", "2147483648"}},
      {{"serve"}},
  };
  for (const auto& c : invalid) EXPECT_EQ(exit_status(c.args), 2) << c.args.back();
}

TEST(Cli, DevDefaults) {
  auto env = clean_dev_env();
  auto o = dev_options({});
  EXPECT_EQ(o.project_id, "local");
  EXPECT_EQ(o.project, ".");
  EXPECT_EQ(o.port, 7100);
  EXPECT_EQ(o.storage, DevStorage::local);
  EXPECT_FALSE(o.watch);
  // Options without a default stay empty, which keeps "not given" apart from a given value such as
  // port 0.
  EXPECT_FALSE(o.api_key);
  EXPECT_FALSE(o.data_dir);
  EXPECT_FALSE(o.entrypoint);
  EXPECT_FALSE(o.ready_fd);
  EXPECT_FALSE(o.sdk_host);
}

TEST(Cli, DevEnvironmentFallbacksAndCommandLinePrecedence) {
  auto env = clean_dev_env({{"OSTREL_PORT", "8080"}, {"OSTREL_SECRET", "s3cret"}, {"OSTREL_STORAGE", "gcs"}});
  auto o = dev_options({});
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.api_key, "s3cret");
  EXPECT_EQ(o.storage, DevStorage::gcs);
  EXPECT_EQ(dev_options({"--port", "9000"}).port, 9000);
  // Zero is a real value here: it must replace the 8080 from the environment and not be taken for
  // a missing option.
  EXPECT_EQ(dev_options({"--port=0"}).port, 0);
  // local is also the default, so this shows that naming it on the command line still beats gcs
  // from the environment.
  EXPECT_EQ(dev_options({"--storage=local"}).storage, DevStorage::local);
}

TEST(Cli, DevHiddenOptionsAndFlag) {
  auto env = clean_dev_env();
  auto o = dev_options({"--ready-fd", "3", "--sdk-host", "/opt/sdk/host.js", "--watch", "--entrypoint", "nope.ts"});
  EXPECT_EQ(o.ready_fd, 3);
  EXPECT_EQ(o.sdk_host, "/opt/sdk/host.js");
  EXPECT_TRUE(o.watch);
  EXPECT_EQ(o.entrypoint, "nope.ts");
  // A negative descriptor is passed on as it stands, unlike a negative port, which is a usage
  // error.
  EXPECT_EQ(dev_options({"--ready-fd=-7"}).ready_fd, -7);
  auto help = parse({"dev", "--help"});
  const auto& text = std::get<CliExit>(help).output;
  // Both options are accepted above but must stay out of the help text.
  EXPECT_EQ(text.find("ready-fd"), std::string::npos);
  EXPECT_EQ(text.find("sdk-host"), std::string::npos);
  EXPECT_NE(text.find("Reload actor sources when they change. SDK dev commands enable this by default"),
            std::string::npos);
}

TEST(Cli, InvalidStorageFromEnvironmentIsAUsageError) {
  // The environment's value is held to the same exact spelling as the option: gcs is accepted, GCS
  // is not.
  auto env = clean_dev_env({{"OSTREL_STORAGE", "GCS"}});
  EXPECT_EQ(exit_status({"dev"}), 2);
}

// Values of the dev variables that dev refuses: every other command line
// never reads them (OSTREL_SECRET is the control plane's real API secret).
const std::vector<std::pair<std::string, std::string>> kDevValuesDevRefuses = {
    {"OSTREL_PORT", "70000"},         {"OSTREL_PORT", "-1"},          {"OSTREL_STORAGE", "Local"},
    {"OSTREL_SECRET", "bad\xff utf8"}, {"OSTREL_PROJECT_ID", "\xc3("}, {"OSTREL_ENTRYPOINT", "\xff"},
};

TEST(Cli, DevVariablesAreReadOnlyForDev) {
  for (const auto& [name, value] : kDevValuesDevRefuses) {
    SCOPED_TRACE(name + "=" + value);
    auto env = clean_dev_env({{name, value}});
    auto role = parse({});
    // The streamed text is evaluated only when the assertion fails, and then the variant does hold
    // a CliExit; otherwise this get would throw.
    ASSERT_TRUE(std::holds_alternative<Cli>(role)) << std::get<CliExit>(role).output;
    EXPECT_FALSE(std::get<Cli>(role).dev);
    EXPECT_EQ(exit_status({"--help"}), 0);
    EXPECT_EQ(exit_status({"help"}), 0);
    EXPECT_EQ(exit_status({"help", "dev"}), 0);
    EXPECT_EQ(exit_status({"--version"}), 0);
    // Shows that the value really is one that dev refuses. Without this check, the lines above
    // could pass on a harmless value and prove nothing.
    EXPECT_EQ(exit_status({"dev"}), 2);
  }
}

TEST(Cli, HelpSubcommandPrintsTheProgramsHelp) {
  auto env = clean_dev_env();
  // std::get throws if the line parsed instead of exiting, which fails the test at once.
  const std::string program = std::get<CliExit>(parse({"--help"})).output;
  const std::string help = std::get<CliExit>(parse({"help"})).output;
  EXPECT_EQ(help, program);
  EXPECT_NE(help.find("Start local actors with persistent file storage"), std::string::npos) << help;
  EXPECT_NE(help.find("dev"), std::string::npos);
  const std::string dev = std::get<CliExit>(parse({"help", "dev"})).output;
  EXPECT_EQ(dev, std::get<CliExit>(parse({"dev", "--help"})).output);
  EXPECT_NE(dev.find("--watch"), std::string::npos) << dev;
}

TEST(ProcessRole, ChoosesRoleOrQuotesTheBadValue) {
  struct Case {
    std::optional<std::string> value;
    std::string expect;  // role, or the error text
  };
  // Unset means host, but an empty value is an error, so the two must stay apart. Names match
  // exactly, in case and punctuation. The last row has a quote, a backslash and a newline, each
  // escaped so that the message stays on one line.
  const Case cases[] = {
      {std::nullopt, "host"},
      {"host", "host"},
      {"spare", "spare"},
      {"control_plane", "control_plane"},
      {"", "unsupported OSTREL_PROCESS_ROLE \"\""},
      {"Host", "unsupported OSTREL_PROCESS_ROLE \"Host\""},
      {"control-plane", "unsupported OSTREL_PROCESS_ROLE \"control-plane\""},
      {"a\"b\\c\n", "unsupported OSTREL_PROCESS_ROLE \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"OSTREL_PROCESS_ROLE", c.value}});
    auto r = process_role();
    // Role and error text are folded into one string, so a row needs a single expected value for
    // either outcome.
    EXPECT_EQ(r ? *r : r.error().to_string(), c.expect);
  }
}

}  // namespace
}  // namespace ostrel
