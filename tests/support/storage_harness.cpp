// One host session for one actor on a shared directory bucket, with the
// production runtime storage, host storage, actor persistence and lease
// maintenance, committing synthetic snapshots one version after another and
// logging each step (see support/storage_safety.hpp for the log).
//
//   host_storage_harness --bucket DIR --log FILE --session S [settings]
//
// In Rapid mode (--persistence rapid) the bucket is a Cloud Storage bucket
// on the fake JSON server (STORAGE_EMULATOR_HOST) holding the owner
// records, and the snapshots go through the Rapid store: two zonal buckets
// on the fake storage gRPC service (OSTREL_STORAGE_GRPC_EMULATOR_HOST) and
// the archive bucket on the JSON server.
//   --persistence P      "local" (default) or "rapid"
//   --zone NAME          a zonal bucket (twice, in zone order)
//   --archive NAME       the archive bucket
//   --rotation-age N     segment rotation age (60000)
//   --batch-bytes N      archive batch size (16777216)
//   --batch-interval N   archive batch interval (10000)
//   --time-step N        simulated time: the runtime's timers (the segment
//                        rotation, archive batch intervals, renewals, every
//                        bound) follow a manual clock that moves N ms after
//                        each acknowledgement, so that what happens per
//                        version is the same on any machine; not with
//                        settings that wait (--wait, --put-delay, --hang-put,
//                        --await-self-fence) or with faults that retry
//   --fetch FILE --fetch-out OUT
//                        instead of a session: a store without an actor
//                        reads every key listed in FILE (one a line) and
//                        writes OUT in the fakes' dump form, the bytes under
//                        "found" and the error texts under "failed"
//   --sweep              with --fetch: first one sweep of the actor's
//                        segments, as a started stream's cleanup loop runs
//
// Settings (durations in milliseconds):
//   --host H             host ID (default: the session)
//   --lease N            lease duration (30000)
//   --renewal N          renewal interval (10000)
//   --versions N         versions to commit, then shut down in order; 0: until
//                        SIGTERM or a fence (0)
//   --wait N             how long to keep retrying a refused registration (0)
//   --retry N            pause between registration attempts (20)
//   --wall-offset N      added to the wall clock of this process (0)
//   --owner-fail-after   every owner-record write is applied, then reported
//                        as failed
//   --fail-put-every N   every Nth snapshot put fails...
//   --fail-put-applied   ...after it was applied, its reply lost
//   --hang-put N         the Nth snapshot put is held until 250 ms past the
//                        lease window (the lease less 5000 ms)
//   --stop-at P:N        at point P of the Nth occurrence, print "at P N"
//                        and stop there until killed; P is put-before,
//                        put-after (inside the Nth snapshot put, before or
//                        after it reached the bucket), ack (after the Nth
//                        acknowledgement, before its line) or renewal (in
//                        the Nth renewal after the registration's line,
//                        before it reaches the bucket)
//   --await-self-fence   after a fence, wait for the lease to expire locally
//   --print-acks         print "acked <version>" after each acknowledgement's
//                        line
//   --restore            after registering, load the acquired snapshot and
//                        restore its SQLite history, as an activation does
//
// SIGTERM starts the orderly shutdown at once, beside a write under way, as
// a host's shutdown does: the storage's finish closes writes, drains and
// releases the record; the session then logs no further acknowledgement.
//   --put-delay N        every snapshot put is held N ms; "putting <n>" is
//                        printed as the nth begins
//   --gate               print "ready" and wait for a line on standard input
//                        before registering, so several start at once
//
// Standard output: "registered <epoch> <version>", "fenced <error>",
// "self-fenced", "finished <outcome>". Exit status: 0 after an orderly
// shutdown, 1 for a refused registration, 3 after a fence, 2 for a usage
// error.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <variant>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/gcs.hpp"
#include "google/credentials.hpp"
#include "bucket/persistence.hpp"
#include "bucket/rapid/gcs/zone.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/rapid/sweep.hpp"
#include "support/fake_control.hpp"
#include "walship/compaction.hpp"
#include "bucket/runtime/runtime.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "clock.hpp"
#include "core/log.hpp"
#include "host/lease_maintenance.hpp"
#include "host/operations.hpp"
#include "json/base64.hpp"
#include "host/persistence.hpp"
#include "host/storage.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/fault_bucket.hpp"
#include "support/storage_safety.hpp"

using namespace ostrel;
namespace asio = boost::asio;

// The skew scenarios run this harness under faketime, whose preloaded library
// rewrites timerfd_settime too: it shifts an absolute expiry by the wall
// clock's offset even on the monotonic clock it leaves alone, so the kernel
// refuses the expiry "now" (it becomes negative). The event loop arms its
// timer exactly that way when the earliest timer is already due as it is
// armed, which a loaded machine makes happen, and ignores the refusal: that
// timer then never fires and the harness waits forever. Timers are only ever
// on the monotonic clock here, so they go to the kernel directly.
extern "C" int timerfd_settime(int fd, int flags, const struct itimerspec* value,
                               struct itimerspec* previous) noexcept {
  return static_cast<int>(::syscall(SYS_timerfd_settime, fd, flags, value, previous));
}

namespace {

const actor::ActorKey kActor{"demo", "counter", "a1"};
const std::string kRegion = "europe-west1";

struct Settings {
  std::string bucket;
  std::string log;
  std::string session;
  std::string host;
  std::uint64_t lease_ms = 30000;
  std::uint64_t renewal_ms = 10000;
  std::uint64_t versions = 0;
  std::uint64_t wait_ms = 0;
  std::uint64_t retry_ms = 20;
  std::int64_t wall_offset_ms = 0;
  bool owner_fail_after = false;
  std::uint64_t fail_put_every = 0;
  bool fail_put_applied = false;
  std::uint64_t hang_put = 0;
  std::string stop_point;
  std::uint64_t stop_at = 0;
  bool await_self_fence = false;
  bool print_acks = false;
  bool restore = false;
  bool gate = false;
  std::uint64_t put_delay_ms = 0;
  std::string persistence = "local";
  std::vector<std::string> zones;
  std::string archive;
  std::uint64_t rotation_ms = 60000;
  std::uint64_t batch_bytes = 16777216;
  std::uint64_t batch_interval_ms = 10000;
  std::uint64_t time_step_ms = 0;  // 0: the real clock
  std::string fetch;
  std::string fetch_out;
  bool sweep = false;

  bool rapid() const { return persistence == "rapid"; }
};

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  const std::map<std::string, std::uint64_t*> numbers{
      {"--lease", &s.lease_ms}, {"--renewal", &s.renewal_ms},       {"--versions", &s.versions},
      {"--wait", &s.wait_ms},   {"--retry", &s.retry_ms},           {"--fail-put-every", &s.fail_put_every},
      {"--hang-put", &s.hang_put},     {"--put-delay", &s.put_delay_ms},
      {"--rotation-age", &s.rotation_ms}, {"--batch-bytes", &s.batch_bytes},
      {"--batch-interval", &s.batch_interval_ms}, {"--time-step", &s.time_step_ms}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--owner-fail-after") {
      s.owner_fail_after = true;
    } else if (arg == "--fail-put-applied") {
      s.fail_put_applied = true;
    } else if (arg == "--await-self-fence") {
      s.await_self_fence = true;
    } else if (arg == "--sweep") {
      s.sweep = true;
    } else if (arg == "--restore") {
      s.restore = true;
    } else if (arg == "--print-acks") {
      s.print_acks = true;
    } else if (arg == "--gate") {
      s.gate = true;
    } else if (!has_value) {
      return std::nullopt;
    } else if (auto n = numbers.find(arg); n != numbers.end()) {
      *n->second = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--wall-offset") {
      s.wall_offset_ms = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--persistence") {
      s.persistence = argv[++i];
      if (s.persistence != "local" && s.persistence != "rapid") return std::nullopt;
    } else if (arg == "--zone") {
      s.zones.push_back(argv[++i]);
    } else if (arg == "--archive") {
      s.archive = argv[++i];
    } else if (arg == "--fetch") {
      s.fetch = argv[++i];
    } else if (arg == "--fetch-out") {
      s.fetch_out = argv[++i];
    } else if (arg == "--bucket") {
      s.bucket = argv[++i];
    } else if (arg == "--log") {
      s.log = argv[++i];
    } else if (arg == "--session") {
      s.session = argv[++i];
    } else if (arg == "--host") {
      s.host = argv[++i];
    } else if (arg == "--stop-at") {
      const std::string v = argv[++i];
      const std::size_t colon = v.find(':');
      if (colon == std::string::npos) return std::nullopt;
      s.stop_point = v.substr(0, colon);
      s.stop_at = std::strtoull(v.c_str() + colon + 1, nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  if (s.bucket.empty() || s.log.empty() || s.session.empty()) return std::nullopt;
  if (s.rapid() && (s.zones.size() != 2 || s.archive.empty())) return std::nullopt;
  if (s.fetch.empty() != s.fetch_out.empty() || (!s.fetch.empty() && !s.rapid())) return std::nullopt;
  if (s.time_step_ms != 0 && (s.wait_ms != 0 || s.put_delay_ms != 0 || s.hang_put != 0 || s.await_self_fence))
    return std::nullopt;
  if (s.host.empty()) s.host = s.session;
  return s;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Announces the stop point and holds this thread until the process is
// killed.
[[noreturn]] void stop_here(const std::string& point, std::uint64_t n) {
  say("at " + point + " " + std::to_string(n));
  for (;;) ::pause();
}

std::int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The production clock moved by a fixed offset.
class OffsetClock final : public clock::Clock {
 public:
  explicit OffsetClock(std::int64_t offset_ms) : offset_ms_(offset_ms) {}
  Result<std::uint64_t> now_ms() const override {
    const std::uint64_t now = TRY(system_.now_ms());
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + offset_ms_);
  }

 private:
  clock::SystemClock system_;
  std::int64_t offset_ms_;
};

// The session's event log; every line is on disk before the next step.
class EventLog {
 public:
  EventLog(const std::string& path, std::string session, std::shared_ptr<const clock::Clock> clock)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
        session_(std::move(session)),
        clock_(std::move(clock)) {}
  ~EventLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void append(std::uint64_t epoch, std::string event, std::uint64_t version, std::int64_t mono,
              std::string digest = {}, std::string key = {}) {
    testing::SessionEvent e{.session = session_,
                            .epoch = epoch,
                            .event = std::move(event),
                            .version = version,
                            .wall_ms = clock_->now_ms().value_or(0),
                            .mono_ns = mono,
                            .digest = std::move(digest),
                            .key = std::move(key)};
    const std::string line = e.encode() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd_) != 0) {
      std::perror("event log");
      std::_Exit(4);
    }
  }

 private:
  int fd_;
  std::string session_;
  std::shared_ptr<const clock::Clock> clock_;
};

// Snapshot puts with the harness's faults and stop points; everything else
// passes through.
class SnapshotFaults final : public bucket::Bucket {
 public:
  SnapshotFaults(std::shared_ptr<const bucket::Bucket> inner, const Settings& settings)
      : inner_(std::move(inner)), settings_(settings), prefix_(storage_paths::snapshots(kActor).value()) {}

  asio::awaitable<Result<std::optional<bucket::BucketObject>>> get(std::string key) const override {
    return inner_->get(std::move(key));
  }
  asio::awaitable<Result<std::optional<bucket::BucketObject>>> range(std::string key, std::uint64_t offset,
                                                                     std::uint64_t length) const override {
    return inner_->range(std::move(key), offset, length);
  }
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override {
    return inner_->list(std::move(prefix));
  }
  asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                 bucket::Bytes bytes) const override {
    if (!key.starts_with(prefix_)) co_return co_await inner_->compare_and_swap(std::move(key), expected, std::move(bytes));
    const std::uint64_t n = ++puts_;
    const bool stop = settings_.stop_at == n;
    if (stop && settings_.stop_point == "put-before") stop_here("put-before", n);
    // Held a quarter of a second past a window that started before the put.
    if (settings_.put_delay_ms != 0) {
      say("putting " + std::to_string(n));
      co_await async::sleep_for(std::chrono::milliseconds(settings_.put_delay_ms));
    }
    if (settings_.hang_put == n) {
      const auto margin = static_cast<std::uint64_t>(host::HostStorage::kSafetyMargin.count());
      const std::uint64_t window = settings_.lease_ms > margin ? settings_.lease_ms - margin : 0;
      co_await async::sleep_for(std::chrono::milliseconds(window + 250));
    }
    const bool failing = settings_.fail_put_every != 0 && n % settings_.fail_put_every == 0;
    if (failing && !settings_.fail_put_applied) co_return fail("injected snapshot put failure", ErrorKind::unavailable);
    Result<bool> result = co_await inner_->compare_and_swap(std::move(key), expected, std::move(bytes));
    if (stop && settings_.stop_point == "put-after") stop_here("put-after", n);
    if (failing) co_return fail("injected snapshot put reply lost", ErrorKind::unavailable);
    co_return result;
  }

 private:
  std::shared_ptr<const bucket::Bucket> inner_;
  const Settings& settings_;
  std::string prefix_;
  mutable std::atomic<std::uint64_t> puts_{0};
};

// The host storage as the maintainer's registry, with the renewal stop
// point. Renewals count from when the session's registration is on its log:
// a stop in a renewal that ran while the actor was being acquired could
// leave a registration in the bucket that no log line shows.
class RegistryHook final : public host_leases::HostLeaseRegistry {
 public:
  RegistryHook(std::shared_ptr<host::HostStorage> storage, const Settings& settings)
      : storage_(std::move(storage)), settings_(settings) {}

  asio::awaitable<Result<host_leases::HostLease>> register_with_inventory(
      host_leases::HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
      std::optional<std::vector<host_leases::ActorQueueInventory>> inventory) override {
    if (armed_) {
      const std::uint64_t n = ++renewals_;
      if (settings_.stop_point == "renewal" && settings_.stop_at == n) stop_here("renewal", n);
    }
    auto lease = co_await storage_->register_with_inventory(std::move(request), std::move(residents),
                                                            std::move(inventory));
    co_return lease;
  }
  // Starts counting renewals for the stop point.
  void arm() { armed_ = true; }
  asio::awaitable<Status> unregister(std::string host_id, std::string session_id) override {
    return storage_->unregister(std::move(host_id), std::move(session_id));
  }

 private:
  std::shared_ptr<host::HostStorage> storage_;
  const Settings& settings_;
  std::atomic<bool> armed_{false};
  std::atomic<std::uint64_t> renewals_{0};
};

// The snapshot this session writes at `version`: its request ID names the
// session, so another writer's snapshot of the same version differs.
Result<payload::Bytes> snapshot_at(const storage::StateStream& stream, const std::string& session,
                                   std::uint64_t version) {
  std::string body = "txf 1-" + std::to_string(version) + " " + session;
  walship::TxfFile file{0, 1, version, payload::Bytes::copy_of(json::base64_encode(body))};
  state_log::StateSnapshot s;
  s.state_version = version;
  s.owner_epoch = stream.owner_epoch;
  s.request_id = session + "-" + std::to_string(version);
  s.sqlite.txid = version;
  s.sqlite.files.push_back(std::move(file));
  s.result = nlohmann::json{{"v", version}, {"session", session}};
  return s.encode();
}

class Session {
 public:
  // `time`: the manual time of the runtime (--time-step), else null.
  Session(const Settings& settings, async::ManualTime* time)
      : settings_(settings),
        time_(time),
        clock_(std::make_shared<OffsetClock>(settings.wall_offset_ms)),
        log_(settings.log, settings.session, clock_) {}

  asio::awaitable<int> run() {
    auto ex = co_await asio::this_coro::executor;
    if (!log_.ok()) {
      std::perror("event log");
      co_return 2;
    }
    std::shared_ptr<const bucket::Bucket> base;
    std::shared_ptr<bucket::GcsBucket> gcs;
    if (settings_.rapid()) {
      auto opened = co_await open_gcs(settings_);
      if (!opened) {
        say("error " + opened.error().to_string());
        co_return 2;
      }
      base = gcs = *opened;
    } else {
      auto file = bucket::FileBucket::create(settings_.bucket);
      if (!file) {
        say("error " + file.error().to_string());
        co_return 2;
      }
      base = *file;
    }
    auto faults = std::make_shared<testing::FaultBucket>(base);
    if (settings_.owner_fail_after) {
      faults->inject({.kind = testing::FaultKind::fail_after, .op = testing::BucketOp::compare_and_swap,
                      .prefix = "ostrel/v3/owners/", .message = "owner write reply lost"});
    }
    auto bucket = std::make_shared<SnapshotFaults>(faults, settings_);
    runtime_ = std::make_shared<bucket::runtime::RuntimeStorage>(bucket, clock_);
    Status persistence = settings_.rapid() ? with_rapid_store(*gcs, ex)
                                           : runtime_->with_persistence(bucket::PersistenceConfig{},
                                                                        std::make_shared<bucket::BucketSnapshots>(bucket));
    if (!persistence) {
      say("error " + persistence.error().to_string());
      co_return 2;
    }
    storage_ = std::make_shared<host::HostStorage>(host::HostStorageServices{
        .host_id = settings_.host,
        .session_id = settings_.session,
        .region = kRegion,
        .actor = kActor,
        .runtime = runtime_,
        .session = session_token_,
        .observer = nullptr,
        .executor = ex,
        .monotonic = [this] {
          const auto now = std::chrono::steady_clock::now();
          last_reading_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
          return now;
        },
    });
    storage_->with_activation(false, std::nullopt);
    persistence_ = std::make_shared<host::ActorPersistence>(storage_);
    auto registry = std::make_shared<RegistryHook>(storage_, settings_);

    asio::signal_set signals(ex, SIGTERM);
    signals.async_wait([this, ex](const boost::system::error_code& ec, int) {
      if (ec) return;
      stopping_ = true;
      finishing_.emplace(async::spawn(ex, storage_->finish(std::chrono::steady_clock::now() + std::chrono::seconds(25))));
    });

    // Registration, retried while another host holds the actor.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.wait_ms);
    std::optional<host::LeaseRenewalTask> task;
    for (;;) {
      auto maintainer = host::HostLeaseMaintainer::create({
          .host_id = settings_.host,
          .route = "http://" + settings_.host,
          .session_id = settings_.session,
          .registry = registry,
          .clock = clock_,
          .lease = std::chrono::milliseconds(settings_.lease_ms),
          .renewal_interval = std::chrono::milliseconds(settings_.renewal_ms),
      });
      if (!maintainer) {
        say("error " + maintainer.error().to_string());
        co_return 2;
      }
      auto started = co_await host::HostLeaseMaintainer::start(*maintainer);
      if (started) {
        task.emplace(std::move(*started));
        break;
      }
      log_.append(0, "refused", 0, mono_ns());
      if (std::chrono::steady_clock::now() >= give_up || stopping_) {
        say("refused " + started.error().to_string());
        co_return 1;
      }
      co_await async::sleep_for(std::chrono::milliseconds(settings_.retry_ms));
    }
    const host::HostId host{settings_.host};
    auto activation = co_await storage_->acquire_actor(kActor, host);
    if (!activation) {
      const Error error = activation.error();
      co_return co_await fenced(*task, 0, 0, error);
    }
    const std::uint64_t epoch = activation->owner_epoch;
    log_.append(epoch, "registered", activation->state_version, mono_ns());
    registry->arm();
    say("registered " + std::to_string(epoch) + " " + std::to_string(activation->state_version));
    if (settings_.restore && activation->state_version != 0) {
      Status restored = co_await restore_history(host, epoch);
      say(restored ? "restored" : "restore failed " + restored.error().to_string());
    }

    auto expired = task->lease_expired();
    std::uint64_t acked = 0;
    for (std::uint64_t version = activation->state_version + 1;
         !stopping_ && (settings_.versions == 0 || acked < settings_.versions); ++version) {
      Status step = co_await write_one(host, epoch, version, expired.borrow());
      if (!step) {
        const Error error = step.error();
        if (stopping_) {
          say("refused at shutdown " + error.to_string());
          break;
        }
        co_return co_await fenced(*task, epoch, version, error);
      }
      ++acked;
      if (settings_.stop_point == "ack" && settings_.stop_at == acked) stop_here("ack", acked);
      log_.append(epoch, "acked", version, last_reading_ns_.load(), digest_, key_);
      if (settings_.print_acks) say("acked " + std::to_string(version));
      if (time_) co_await time_->advance(std::chrono::milliseconds(settings_.time_step_ms));
    }

    Status stopped = co_await host::LeaseRenewalTask::shutdown(std::move(*task));
    Status finished = std::unexpected(Error("finish did not run"));
    if (finishing_) {
      auto joined = co_await finishing_->join();
      finished = joined ? std::move(*joined) : std::unexpected(joined.error());
    } else {
      finished = co_await storage_->finish(std::chrono::steady_clock::now() + std::chrono::seconds(25));
    }
    say("finished " + (finished ? std::string("ok") : finished.error().to_string()) +
        (stopped ? "" : " (renewal: " + stopped.error().to_string() + ")"));
    co_return 0;
  }

 private:
  // Loads the acquired snapshot and restores its SQLite history.
  asio::awaitable<Status> restore_history(host::HostId host, std::uint64_t epoch) {
    CO_TRY(host::StoredState state, co_await storage_->load_actor_state(kActor, host, epoch));
    CO_TRY(host::SqliteRestore restored, co_await storage_->read_sqlite(kActor, std::move(state.snapshot)));
    (void)restored;
    co_return Status();
  }

  // The Rapid configuration of the settings.
  static bucket::PersistenceConfig rapid_config(const Settings& settings) {
    bucket::RapidPersistence rapid;
    for (std::size_t i = 0; i < settings.zones.size(); ++i) {
      rapid.buckets.push_back({.bucket = settings.zones[i], .zone = kRegion + (i == 0 ? "-b" : "-c")});
    }
    rapid.archive_bucket = settings.archive;
    rapid.archive_batch = {.bytes = settings.batch_bytes, .interval_ms = settings.batch_interval_ms};
    return bucket::PersistenceConfig{rapid};
  }

  // The Rapid store over the bucket's clients as RapidSnapshots::gcs makes
  // it, with the settings' rotation age; prepared for the actor unless it
  // only reads.
  static Result<std::shared_ptr<bucket::rapid::RapidSnapshots>> rapid_store(
      const Settings& settings, const bucket::PersistenceConfig& config, const bucket::GcsClients& clients,
      asio::any_io_executor executor, async::CancellationToken cancel, std::optional<actor::ActorKey> actor) {
    TRY(config.validate());
    const auto& rapid = std::get<bucket::RapidPersistence>(config.value);
    std::vector<std::shared_ptr<bucket::rapid::LogZone>> zones;
    for (const bucket::RapidBucket& zone : rapid.buckets) {
      zones.push_back(bucket::rapid::gcs::GcsZone::with_clients(zone.bucket, clients));
    }
    auto log = std::make_shared<bucket::rapid::LogStorage>(bucket::rapid::LogStorageParts{
        .zones = std::move(zones),
        .bucket = TRY(bucket::GcsBucket::with_clients(rapid.archive_bucket, clients)),
        .standard = std::make_shared<bucket::rapid::standard::GcsSnapshots>(
            TRY(bucket::GcsBucket::with_clients(rapid.archive_bucket, clients))),
        .compactor = std::make_shared<walship::InProcessCompactor>(),
        .batch_bytes = rapid.archive_batch.bytes,
        .batch_interval_ms = rapid.archive_batch.interval_ms,
        .rotation_age = std::chrono::milliseconds(settings.rotation_ms),
    });
    // Each started stream runs the production cleanup loop.
    return bucket::rapid::RapidSnapshots::build(std::move(executor), std::move(log), std::move(cancel),
                                                std::move(actor), bucket::rapid::cleanup_loop);
  }

 public:
  // The bucket on the fake JSON server named by STORAGE_EMULATOR_HOST, with
  // anonymous credentials and short retry pauses.
  static asio::awaitable<Result<std::shared_ptr<bucket::GcsBucket>>> open_gcs(const Settings& settings) {
    bucket::GcsClientOptions options;
    const char* host = std::getenv("STORAGE_EMULATOR_HOST");
    options.endpoint = std::string("http://") + (host ? host : "");
    options.initial_backoff = std::chrono::milliseconds(5);
    options.max_backoff = std::chrono::milliseconds(50);
    options.max_attempts = 8;  // scenarios answer 503 a few times in a row
    co_return co_await bucket::GcsBucket::connect(settings.bucket, google::anonymous_credentials(), options);
  }

  // The fetch mode: reads the listed keys through a store without an actor.
  static asio::awaitable<int> fetch(const Settings& settings) {
    auto ex = co_await asio::this_coro::executor;
    auto gcs = co_await open_gcs(settings);
    if (!gcs) {
      say("error " + gcs.error().to_string());
      co_return 2;
    }
    async::CancellationToken cancel;
    auto store = rapid_store(settings, rapid_config(settings), (*gcs)->clients(), ex, cancel, std::nullopt);
    if (!store) {
      say("error " + store.error().to_string());
      co_return 2;
    }
    if (settings.sweep) {
      auto prefix = bucket::rapid::object_name(storage_paths::snapshots(kActor).value());
      Status swept = prefix ? co_await bucket::rapid::sweep((*store)->log(), *prefix) : Status(std::unexpected(prefix.error()));
      if (!swept) {
        say("error sweep: " + swept.error().to_string());
        co_return 2;
      }
    }
    std::ifstream in(settings.fetch);
    testing::FakeObjects out{{"found", {}}, {"failed", {}}};
    for (std::string key; std::getline(in, key);) {
      if (key.empty()) continue;
      auto bytes = co_await (*store)->get(key);
      if (!bytes) {
        out["failed"][key] = bytes.error().to_string();
      } else if (*bytes) {
        out["found"][key] = std::string((*bytes)->view());
      }
    }
    cancel.cancel();
    if (!testing::write_fake_objects(settings.fetch_out, out)) {
      say("error cannot write " + settings.fetch_out);
      co_return 2;
    }
    co_return 0;
  }

 private:
  // The store as the runtime's snapshot store, prepared for the actor.
  Status with_rapid_store(const bucket::GcsBucket& gcs, asio::any_io_executor executor) {
    const bucket::PersistenceConfig config = rapid_config(settings_);
    auto store = rapid_store(settings_, config, gcs.clients(), std::move(executor), session_token_, kActor);
    if (!store) return std::unexpected(store.error());
    return runtime_->with_persistence(config, *store);
  }

  // Writes the snapshot of `version`; its digest is kept for the log line.
  asio::awaitable<Status> write_one(host::HostId host, std::uint64_t epoch, std::uint64_t version, bool expired) {
    if (expired) co_return fail("host lease expired locally");
    // The plan names the version after the current one.
    auto ticket = co_await storage_->prepare_state_write(kActor, host, epoch, version - 1);
    if (!ticket) co_return std::unexpected(ticket.error());
    auto activation = runtime_->local_activation(kActor.storage_key());
    if (!activation) co_return fail("local activation missing");
    auto stream = activation->stream();
    if (!stream) co_return std::unexpected(stream.error());
    auto bytes = snapshot_at(*stream, settings_.session, version);
    if (!bytes) co_return std::unexpected(bytes.error());
    digest_ = testing::snapshot_digest(bytes->view()).value();
    key_ = stream->prefix + std::to_string(version) + ".json";
    co_return co_await persistence_->write_snapshot(*ticket, *bytes);
  }

  // Logs the fence and stops writing; with --await-self-fence, waits for the
  // lease to expire locally first.
  asio::awaitable<int> fenced(host::LeaseRenewalTask& task, std::uint64_t epoch, std::uint64_t version,
                              const Error& error) {
    log_.append(epoch, "fenced", version, mono_ns());
    say("fenced " + error.to_string());
    if (settings_.await_self_fence) {
      auto expired = task.lease_expired();
      while (!expired.borrow_and_update()) {
        if (!co_await expired.changed()) break;
      }
      say(expired.borrow() ? "self-fenced" : "renewal ended");
    }
    co_return 3;
  }

  const Settings& settings_;
  async::ManualTime* time_;
  std::shared_ptr<const clock::Clock> clock_;
  EventLog log_;
  async::CancellationToken session_token_;
  std::shared_ptr<bucket::runtime::RuntimeStorage> runtime_;
  std::shared_ptr<host::HostStorage> storage_;
  std::shared_ptr<host::ActorPersistence> persistence_;
  std::atomic<std::int64_t> last_reading_ns_{0};
  std::atomic<bool> stopping_{false};
  std::string digest_;
  std::string key_;
  std::optional<async::TaskHandle<Status>> finishing_;
};

}  // namespace

int main(int argc, char** argv) {
  auto settings = parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: host_storage_harness --bucket DIR --log FILE --session S [settings]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // In Rapid mode the store's own events (JSON lines on standard output)
  // are what the checker's R3 reads.
  if (Status logging = settings->rapid() ? log::install(false) : Status(); !logging) {
    std::fprintf(stderr, "log: %s\n", logging.error().to_string().c_str());
    return 2;
  }
  if (settings->gate) {
    say("ready");
    std::string go;
    std::getline(std::cin, go);
  }
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2});
  // The session's lines are on disk. In Rapid mode detached store tasks
  // (a segment's cleanup, the cleanup loop) may still have gRPC calls in
  // flight whose completions would be posted to the runtime as it is torn
  // down, so the process ends here without tearing anything down.
  if (!settings->fetch.empty()) {
    const int status = runtime.block_on(Session::fetch(*settings));
    std::fflush(stdout);
    std::_Exit(status);
  }
  async::ManualTime* time =
      settings->time_step_ms != 0 ? &async::ManualTime::attach(runtime.context()) : nullptr;
  Session session(*settings, time);
  const int status = runtime.block_on(session.run());
  std::fflush(stdout);
  std::_Exit(status);
}
