// The real executable and the shutdown trigger, as child processes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "support/subprocess.hpp"

namespace ostrel {
namespace {

using testing::Completed;
using testing::Subprocess;
using testing::SubprocessOptions;
using namespace std::chrono_literals;

const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";
const std::string kProbe = std::string(OSTREL_BINARY_DIR) + "/shutdown_probe";

// Puts the program path in front of the caller's arguments, since argv[0] has to name the
// executable, and returns once the child has ended.
Completed run_ostrel(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     std::vector<std::string> unset = {}) {
  args.insert(args.begin(), kOstrel);
  SubprocessOptions o;
  o.argv = std::move(args);
  o.env = std::move(env);
  o.unset_env = std::move(unset);
  // Goes into the unset list of every call, so that a log filter left in the developer's shell
  // cannot hide or add output the tests match on.
  o.unset_env.push_back("SPDLOG_LEVEL");
  return testing::run_to_completion(o);
}

TEST(Process, VersionHelpAndUsageErrors) {
  auto v = run_ostrel({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "ostrel 0.8.0\n");
  auto h = run_ostrel({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("dev"), std::string::npos);
  EXPECT_EQ(run_ostrel({"dev", "--help"}).status, 0);
  auto bad = run_ostrel({"--no-such-option"});
  EXPECT_EQ(bad.status, 2);
  // A usage error exits with 2 and writes to standard error only, which sets it apart from the
  // runtime failures below: those exit with 1 and log on standard output.
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("--no-such-option"), std::string::npos);
}

TEST(Process, DevVariablesDoNotStopOtherRoles) {
  // Each value makes `dev` a usage error; the role dispatch runs regardless.
  const std::pair<std::string, std::string> values[] = {
      {"OSTREL_PORT", "70000"}, {"OSTREL_STORAGE", "Local"}, {"OSTREL_SECRET", "bad\xff utf8"}};
  // 70000 is above the highest port, 65535, and the byte 0xff can never occur in valid UTF-8.
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    auto role = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", "bogus"}, {name, value}}, {"OSTREL_LOG_MODE"});
    EXPECT_EQ(role.status, 1);
    EXPECT_NE(role.out.find("unsupported OSTREL_PROCESS_ROLE"), std::string::npos) << role.out << role.err;
    EXPECT_EQ(run_ostrel({"--help"}, {{name, value}}).status, 0);
    // The same value that left the role dispatch and `--help` alone is fatal here, so these
    // variables have to be validated inside `dev` and not at program start.
    EXPECT_EQ(run_ostrel({"dev"}, {{name, value}}).status, 2);
  }
}

TEST(Process, UnopenedReadyDescriptorEndsDevBeforeAnyFile) {
  char pattern[] = "/tmp/ostrel-ready-fd-XXXXXX";
  // mkdtemp overwrites the X characters in place, so the template must be a writable array, and
  // `project` may be copied from it only after this call.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string project = pattern;
  // 200 is a well-formed number that the child is not expected to have open, and -1 can never be a
  // descriptor. Both get past argument parsing and fail at run time, hence status 1 and not 2.
  for (const char* fd : {"200", "-1"}) {
    auto r = run_ostrel({"dev", "--project", project, "--ready-fd", fd});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the very start, so comparing with 0 means "starts
    // with". The same idiom is used for the readable log lines further down.
    EXPECT_EQ(r.out.rfind(std::string("ERROR local actor runtime failed error=--ready-fd ") + fd +
                              " is not an open file descriptor",
                          0),
              0u)
        << r.out << r.err;
    // The descriptor has to be checked before any project state is created, so a failed start
    // leaves the directory as it was.
    EXPECT_FALSE(std::filesystem::exists(project + "/.ostrel"));
  }
  std::filesystem::remove_all(project);
}

TEST(Process, UnsupportedRoleLogsOneJsonFailureEvent) {
  auto r = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", "bogus"}}, {"OSTREL_LOG_MODE"});
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.out.empty());
  auto line = r.out.substr(0, r.out.find('\n'));
  // The ordered parse keeps the members as they were written, so the list comparison below checks
  // their order as well as their names.
  auto event = json::parse_ordered(line);
  std::vector<std::string> keys;
  for (auto& [k, _] : event.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "error", "target"}));
  EXPECT_EQ(event["level"], "ERROR");
  EXPECT_EQ(event["message"], "ostrel process failed");
  EXPECT_EQ(event["error"], "unsupported OSTREL_PROCESS_ROLE \"bogus\"");
  EXPECT_EQ(event["target"], "ostrel_native");
  // The first newline must also be the last character, which rules out both a second line and a
  // missing line end.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line: " << r.out;
}

TEST(Process, LogModeDecidesFormatAndFailureWording) {
  // Exactly "development" selects the readable log; near misses keep JSON.
  auto dev = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", "bogus"}, {"OSTREL_LOG_MODE", "development"}});
  EXPECT_EQ(dev.status, 1);
  EXPECT_EQ(dev.out.rfind("ERROR local actor runtime failed error=unsupported OSTREL_PROCESS_ROLE \"bogus\"", 0), 0u)
      << dev.out;
  for (const char* near : {"Development", "development "}) {
    auto r = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", "bogus"}, {"OSTREL_LOG_MODE", near}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"message\":\"ostrel process failed\""), std::string::npos) << r.out;
  }
  // The dev subcommand reads neither variable and logs readable text.
  auto d = run_ostrel({"dev"}, {{"OSTREL_PROCESS_ROLE", "bogus"}, {"OSTREL_LOG_MODE", "json"}});
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out.rfind("ERROR local actor runtime failed", 0), 0u) << d.out;
  // An unparseable filter falls back to the default.
  auto f = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", ""}, {"SPDLOG_LEVEL", "ostrel=loud"}});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.out.find("unsupported OSTREL_PROCESS_ROLE \\\"\\\""), std::string::npos) << f.out;
}

TEST(Process, RolesReadTheirConfigurationFirst) {
  // Without any settings the configuration reader's error ends the role.
  std::vector<std::string> unset;
  // All three are removed together, so each role's message shows which missing setting it reports
  // first: the signing key for the control plane, the URL for the host.
  for (const char* v : {"OSTREL_JWT_SIGNING_KEY", "OSTREL_CONTROL_PLANE_BIND", "OSTREL_CONTROL_PLANE_URL"})
    unset.push_back(v);
  auto cp = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", "control_plane"}}, unset);
  EXPECT_EQ(cp.status, 1);
  EXPECT_NE(cp.out.find("\"error\":\"OSTREL_JWT_SIGNING_KEY is required\""), std::string::npos) << cp.out;
  auto host = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", "host"}}, unset);
  EXPECT_EQ(host.status, 1);
  EXPECT_NE(host.out.find("\"error\":\"OSTREL_CONTROL_PLANE_URL is required\""), std::string::npos) << host.out;
  auto spare = run_ostrel({}, {{"OSTREL_PROCESS_ROLE", "spare"}}, {"OSTREL_SPARE_TOKEN"});
  EXPECT_EQ(spare.status, 1);
  EXPECT_NE(spare.out.find("\"error\":\"spare token missing: environment variable not found\""), std::string::npos) << spare.out;
}

struct ProbeCase {
  const char* name;
  bool parent_lifetime;
  bool stdin_pipe;
};

// Returns a running probe that has already printed its first line; the caller owns it through the
// pointer. The check inside is EXPECT because ASSERT can only be used in functions returning void.
std::unique_ptr<Subprocess> start_probe(bool parent_lifetime, bool stdin_pipe) {
  SubprocessOptions o;
  o.argv = {kProbe};
  // With parent_lifetime the variable is named both here and in env, so the probe sees it only as
  // long as env is applied after unset_env.
  o.unset_env = {"OSTREL_PARENT_LIFETIME_STDIN", "SPDLOG_LEVEL"};
  if (parent_lifetime) o.env["OSTREL_PARENT_LIFETIME_STDIN"] = "";  // the empty value counts
  o.stdin_pipe = stdin_pipe;
  auto p = std::make_unique<Subprocess>(o);
  EXPECT_TRUE(p->wait_for_output("probe listening\n"));
  return p;
}

TEST(Shutdown, SigtermEndsTheWaitAndLaterSignalsAreSwallowed) {
  for (bool parent_lifetime : {false, true}) {
    // The pipe stays open for the whole iteration. Without it the parent-lifetime round could end
    // through end of input instead of through the signal.
    auto p = start_probe(parent_lifetime, /*stdin_pipe=*/true);
    // Give the trigger a moment to install its listeners after printing.
    ASSERT_FALSE(p->wait(200ms));
    p->signal(SIGTERM);
    // Waiting for this line proves that the first signal was handled, so the next two arrive while
    // the probe sits in its 500 ms pause. With the default action either of them would kill it,
    // and the status would not be 0.
    ASSERT_TRUE(p->wait_for_output("probe reason=signal\n"));
    p->signal(SIGINT);  // during the orderly stop: swallowed
    p->signal(SIGTERM);
    auto st = p->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << p->out();
    EXPECT_NE(p->out().find("\"message\":\"shutdown signal received\""), std::string::npos);
    EXPECT_NE(p->out().find("probe stopped"), std::string::npos);
  }
}

TEST(Shutdown, ParentLifetimeEndsOnEndOfStandardInput) {
  auto p = start_probe(true, true);
  // This is more than the 65536 bytes a Linux pipe holds by default, so the probe has to keep
  // reading. Data alone must not end the wait; only closing the pipe does.
  p->write_stdin(std::string(100000, 'x'));  // consumed and discarded
  ASSERT_FALSE(p->wait(200ms));
  p->close_stdin();
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_NE(p->out().find("probe reason=parent"), std::string::npos);
  EXPECT_NE(p->out().find("\"message\":\"parent process exited\""), std::string::npos);
  EXPECT_EQ(p->out().find("xxx"), std::string::npos);
}

TEST(Shutdown, ParentLifetimeWithStdinAlreadyAtEnd) {
  // The probe may exit at once, so there is no check that it is still running, unlike in the test
  // above.
  auto p = start_probe(true, false);  // /dev/null
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_NE(p->out().find("probe reason=parent"), std::string::npos);
}

TEST(Shutdown, WithoutParentLifetimeStdinIsIgnored) {
  auto p = start_probe(false, false);
  // Standard input is at its end from the start here as well. Had the probe been watching it, it
  // would have stopped within this time with reason=parent.
  EXPECT_FALSE(p->wait(300ms)) << "must keep waiting for a signal";
  p->signal(SIGINT);
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_NE(p->out().find("probe reason=signal"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
