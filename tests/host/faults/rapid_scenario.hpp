// The fixture of the storage safety scenarios with Rapid persistence: the
// fake JSON storage server (owner records, archive bucket) and the fake
// storage gRPC service (two zonal buckets) as processes of their own, their
// dumped state, reads through a fresh store, and I1-I4 with R1-R4 over the
// session logs gathered (support/storage_safety.hpp). Every process is
// started here and stopped by its pid.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fake_control.hpp"
#include "support/storage_safety.hpp"
#include "support/subprocess.hpp"

namespace ostrel::testing::rapid_scenarios_test {

const actor::ActorKey kActor{"demo", "counter", "a1"};
const std::string kOwners = "ostrel-owners";
const std::string kArchive = "ostrel-archive";
const std::vector<std::string> kZones{"ostrel-zone-b", "ostrel-zone-c"};
inline std::string resource(const std::string& bucket) { return "projects/_/buckets/" + bucket; }

// A fake as a process: its port, and its commands answered one at a time.
class FakeProcess {
 public:
  explicit FakeProcess(std::vector<std::string> argv)
      : process_(SubprocessOptions{.argv = std::move(argv), .stdin_pipe = true}) {}

  // The port it printed (empty when it did not start).
  std::string port() {
    if (!process_.wait_for_output("\n", std::chrono::seconds(60))) return "";
    const std::string& out = process_.out();
    if (!out.starts_with("port ")) return "";
    return out.substr(5, out.find('\n') - 5);
  }

  // Runs one command; its answer's text, or the error it answered.
  Result<std::string> command(const std::string& line) {
    const std::string id = std::to_string(++next_id_);
    process_.write_stdin(id + " " + line + "\n");
    const std::string mark = "\n" + id + " ";
    if (!process_.wait_for_output(mark, std::chrono::seconds(60))) return fail("no answer to " + line);
    const std::string& out = process_.out();
    const std::size_t at = out.find(mark) + mark.size();
    std::size_t end = out.find('\n', at);
    while (end == std::string::npos) {
      process_.wait_for_output(out.substr(at) + "\n", std::chrono::seconds(60));
      end = process_.out().find('\n', at);
    }
    const std::string answer = process_.out().substr(at, end - at);
    if (answer.starts_with("ok")) return answer.size() > 3 ? answer.substr(3) : "";
    return fail(line + ": " + answer);
  }

  Subprocess& process() { return process_; }

 private:
  Subprocess process_;
  int next_id_ = 0;
};

class RapidScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device device;
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-rapid-safety-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(dir_ / "logs");
    gcs_ = std::make_unique<FakeProcess>(std::vector<std::string>{FAKE_GCS});
    grpc_ = std::make_unique<FakeProcess>(
        std::vector<std::string>{FAKE_STORAGE_GRPC, resource(kZones[0]), resource(kZones[1])});
    const std::string gcs_port = gcs_->port();
    const std::string grpc_port = grpc_->port();
    ASSERT_FALSE(gcs_port.empty()) << gcs_->process().err();
    ASSERT_FALSE(grpc_port.empty()) << grpc_->process().err();
    env_ = {{"STORAGE_EMULATOR_HOST", "127.0.0.1:" + gcs_port},
            {"OSTREL_STORAGE_GRPC_EMULATOR_HOST", "127.0.0.1:" + grpc_port}};
  }
  void TearDown() override {
    for (auto* fake : {gcs_.get(), grpc_.get()}) {
      if (!fake) continue;
      fake->process().signal(SIGTERM);
      fake->process().wait(std::chrono::seconds(60));
    }
    if (!HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::cerr << "scenario files kept in " << dir_ << "\n";
    }
  }

  // A harness session in Rapid mode with its own log.
  std::unique_ptr<Subprocess> start(const std::string& session, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{STORAGE_HARNESS, "--persistence", "rapid", "--bucket", kOwners,
                                  "--zone",        kZones[0],       "--zone", kZones[1],   "--archive",
                                  kArchive,        "--log",         log_path(session), "--session", session};
    argv.insert(argv.end(), args.begin(), args.end());
    logs_.push_back(log_path(session));
    sessions_.push_back(session);
    return std::make_unique<Subprocess>(SubprocessOptions{.argv = std::move(argv), .env = env_, .own_process_group = true});
  }
  std::string log_path(const std::string& session) const { return (dir_ / "logs" / (session + ".log")).string(); }

  // Kills a session's process; its log may end in a torn line.
  void kill(const std::string& session, Subprocess& process) {
    process.signal(SIGKILL);
    killed_.insert(log_path(session));
    EXPECT_EQ(process.wait(std::chrono::seconds(60)), 128 + SIGKILL);
  }

  // Keeps an ended session's output for R3.
  void keep(const std::string& session, Subprocess& process) {
    process_logs_.push_back({session + ".out", process.out()});
    process_logs_.push_back({session + ".err", process.err()});
  }

  // Writes a session log the test gathered itself (for a process that
  // keeps none) where the checker reads the session logs.
  void keep_gathered(const std::string& session, const std::vector<SessionEvent>& events) {
    const std::string path = log_path(session);
    std::ofstream file(path, std::ios::trunc);
    for (const SessionEvent& e : events) file << e.encode() << "\n";
    logs_.push_back(path);
    sessions_.push_back(session);
  }

  Result<FakeObjects> dump(FakeProcess& fake, const std::string& name) {
    const std::string path = (dir_ / (name + ".json")).string();
    TRY(fake.command("dump " + path));
    return read_fake_objects(path);
  }
  RapidState state() {
    RapidState out;
    auto zonal = dump(*grpc_, "zonal");
    auto json = dump(*gcs_, "json");
    EXPECT_TRUE(zonal) << zonal.error().to_string();
    EXPECT_TRUE(json) << json.error().to_string();
    if (zonal) out.zonal = std::move(*zonal);
    if (json) out.archive = (*json)[kArchive];
    return out;
  }

  // Reads `keys` back through a fresh store (a harness process that builds
  // one without an actor and only reads).
  Result<std::map<std::string, std::optional<std::string>>> fetch(const std::set<std::string>& keys, bool sweep) {
    const std::string in = (dir_ / "fetch-keys").string();
    const std::string out = (dir_ / "fetch-out.json").string();
    {
      std::ofstream file(in, std::ios::trunc);
      for (const std::string& key : keys) file << key << "\n";
    }
    std::vector<std::string> argv{STORAGE_HARNESS, "--persistence", "rapid", "--bucket", kOwners, "--zone", kZones[0],
                                  "--zone", kZones[1], "--archive", kArchive, "--log", (dir_ / "fetch.log").string(),
                                  "--session", "fetch", "--fetch", in, "--fetch-out", out};
    if (sweep) argv.push_back("--sweep");
    Subprocess reader(SubprocessOptions{.argv = std::move(argv), .env = env_});
    const std::optional<int> status = reader.wait(std::chrono::seconds(120));
    if (status != 0) return fail("fetch ended with " + (status ? std::to_string(*status) : std::string("no exit")) +
                                 ": " + reader.out() + reader.err());
    process_logs_.push_back({"fetch.err", reader.err()});
    auto objects = read_fake_objects(out);
    if (!objects) return std::unexpected(objects.error());
    std::map<std::string, std::optional<std::string>> found;
    for (const std::string& key : keys) found[key] = std::nullopt;
    for (auto& [key, bytes] : (*objects)["found"]) found[key] = std::move(bytes);
    for (auto& [key, error] : (*objects)["failed"]) return fail("reading " + key + ": " + error);
    return found;
  }

  // I1-I4 and R1-R4 over every session so far.
  void expect_invariants(RapidCheckOptions options = {}) {
    options.actor = kActor;
    auto logs = read_session_logs(logs_, killed_);
    ASSERT_TRUE(logs) << logs.error().to_string();
    // Each acknowledged key is read back once. In Rapid mode a version is
    // stored under the epoch that wrote it (recovery writes the newest
    // snapshot back under its own key), so I4's stored snapshot of a
    // version is that of the highest epoch that acknowledged it.
    std::set<std::string> keys;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> acked_key;  // version -> (epoch, key)
    for (const auto& log : *logs) {
      for (const SessionEvent& e : log) {
        if (e.event != "acked") continue;
        keys.insert(e.key);
        auto& slot = acked_key[e.version];
        if (slot.second.empty() || e.epoch > slot.first) slot = {e.epoch, e.key};
      }
    }
    // A clean end is judged after one sweep (run by the reading store).
    auto found = fetch(keys, options.clean_end);
    ASSERT_TRUE(found) << found.error().to_string();
    const FetchSnapshot get = [&found](const std::string& key) -> Result<std::optional<std::string>> {
      auto it = found->find(key);
      if (it == found->end()) return fail("not fetched: " + key);
      return it->second;
    };
    const StoredDigest stored = [&](std::uint64_t version) -> std::optional<std::string> {
      auto it = acked_key.find(version);
      if (it == acked_key.end()) return std::nullopt;
      auto bytes = get(it->second.second);
      if (!bytes) return "unreadable: " + bytes.error().to_string();
      if (!*bytes) return std::nullopt;
      auto digest = snapshot_digest(**bytes);
      return digest ? *digest : "undecodable: " + digest.error().to_string();
    };
    const RapidState fakes = state();
    for (const Violation& v : check_invariants(*logs, stored, {.late_acks_of_recovered_versions = true}))
      ADD_FAILURE() << v.to_string();
    for (const Violation& v : check_rapid(*logs, fakes, process_logs_, get, options)) ADD_FAILURE() << v.to_string();
    acknowledged_ = 0;
    for (const auto& log : *logs) {
      for (const SessionEvent& e : log) acknowledged_ += e.event == "acked";
    }
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<FakeProcess> gcs_;
  std::unique_ptr<FakeProcess> grpc_;
  std::vector<std::string> logs_;
  std::set<std::string> killed_;  // the logs of sessions killed with SIGKILL (their last line may be torn)
  std::vector<std::string> sessions_;
  std::vector<ProcessLog> process_logs_;
  std::size_t acknowledged_ = 0;
};

}  // namespace ostrel::testing::rapid_scenarios_test
