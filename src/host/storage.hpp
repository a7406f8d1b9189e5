// The host's storage facade: the only way an actor host reaches the storage
// of its one actor, with every operation behind the lease fence.
//
// The fence is confirmed by a lease registration (register_with_inventory):
// its safe-until instant is the registration's start instant, taken before
// the ownership record is read or written, plus the lease duration less 5 s.
// A storage operation passes the fence only while the monotonic now is
// before safe-until; once a check finds it reached, the sticky fenced flag
// is set and nothing opens the fence again. A cancelled session token means
// permanently fenced: a snapshot write failed or was abandoned, and recovery
// is a new host process with a new session.
//
//   unconfirmed         no safe-until yet     "host lease is not confirmed yet"
//   live                now < safe-until      allowed
//   fenced              flag set, or reached  "host session has no confirmed live lease"
//   permanently fenced  token cancelled       "host session is permanently fenced"
//
// `finish` ends the session's use of storage at an orderly shutdown: it
// waits (within the drain deadline) for the snapshot write under way, closes
// snapshot writes, drains the session's uploads, fences the session and
// releases the ownership record, sealed when the drain succeeded. Writes are
// closed before the drain reads the upload counts, so no write that the
// drain does not see can still be acknowledged. Last, it closes the
// inventory notifications (later ones are dropped: the release's is the
// last word) and waits for those still under way, at most 2.5 s and never
// past its deadline; one still running then is cancelled, with the WARN
// "inventory notification cut short at shutdown". So no notification
// outlives the storage's shutdown, and finish keeps its deadline.
//
// HostCredentials (at the end) holds the host's down-scoped storage token for
// its Cloud Storage clients and keeps that token and the host token fresh
// through the control plane; it is also the storage's observer, telling the
// control plane when the inventory changed.
//
// Thread safety: shared by the host runtime's tasks, the lease maintainer
// and actor persistence; every member may run on any thread. The fence, the
// current lease and the pending activation each have their own mutex, held
// for a few field reads or writes, never across a wait and never two at a
// time. Registrations run one at a time behind the registration permit;
// snapshot writes one at a time behind the persistence permit, which
// ActorPersistence takes from here. Coroutine operations copy their
// arguments; the storage must outlive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/services.hpp"
#include "actor/protocol.hpp"
#include "async/background.hpp"
#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "bucket/gcs.hpp"
#include "bucket/persistence.hpp"
#include "bucket/runtime/ownership.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "control_plane/client/client.hpp"
#include "core/error.hpp"
#include "google/credentials.hpp"
#include "host/artifact_fetch.hpp"
#include "host/actor_runtime.hpp"
#include "host_leases/records.hpp"

namespace ostrel::host {

// Told when the host's activation inventory changed (after a registration
// and after the release at shutdown). Its outcome is nobody's concern: the
// storage runs it on a task of its own and does not wait for it, except
// that finish waits (bounded) for those still under way.
class StorageObserver {
 public:
  virtual ~StorageObserver() = default;
  virtual boost::asio::awaitable<void> inventory_changed() = 0;
};

using MonotonicSource = std::function<std::chrono::steady_clock::time_point()>;

// What a host storage is built from.
struct HostStorageServices {
  std::string host_id;
  std::string session_id;
  std::string region;                  // written into and compared with the record's region
  std::optional<actor::ActorKey> actor;  // the one actor this host serves
  std::shared_ptr<bucket::runtime::RuntimeStorage> runtime;
  async::CancellationToken session;    // cancelled: permanently fenced
  std::shared_ptr<StorageObserver> observer;  // may be null
  boost::asio::any_io_executor executor;  // runs the observer's notifications
  MonotonicSource monotonic;           // the steady clock when empty
  // The host's Cloud Storage client for code artifact reads; may be null.
  std::shared_ptr<const bucket::StorageClient> artifact_client;
};

class HostStorage final : public ActorStorage, public host_leases::HostLeaseRegistry {
 public:
  // How much shorter than its lease the fence's window is.
  static constexpr std::chrono::milliseconds kSafetyMargin{5000};
  // How long before finish's deadline the drain must be done.
  static constexpr std::chrono::seconds kDrainReserve{3};
  // How long finish waits, at its end, for the notifications under way (at
  // most: never past its deadline).
  static constexpr std::chrono::milliseconds kNotificationDrain{2500};

  explicit HostStorage(HostStorageServices services);
  HostStorage(const HostStorage&) = delete;
  HostStorage& operator=(const HostStorage&) = delete;

  // Replaces the new-actor flag and the owner hint (dropping an earlier
  // hint). REQUIRES: the storage is not yet shared.
  HostStorage& with_activation(bool new_actor, std::optional<bucket::runtime::OwnershipHint> hint);

  // ---- The lease fence ------------------------------------------------------

  // The fence check, see the file comment; does not wait.
  Status ensure_authority() override;
  // The actor's validity, "actor identity mismatch", "host storage scope
  // mismatch", then the fence.
  Status check_scope(const actor::ActorKey& actor, const std::string& host_id);
  // The fence, then a copy of the current lease ("activation lease missing").
  Result<host_leases::HostLease> current_lease();
  // Starts a task that tells the observer; nothing without one, or once
  // finish has closed the notifications.
  void notify_observer();

  const async::CancellationToken& session_token() const { return services_.session; }
  const std::shared_ptr<bucket::runtime::RuntimeStorage>& runtime() const { return services_.runtime; }
  // The single permit of snapshot writes (ActorPersistence takes it).
  const async::Semaphore& persistence_permit() const { return persistence_permit_; }
  std::chrono::steady_clock::time_point monotonic_now() const;
  // What executor start-up uses of this storage: the code artifact fetch
  // over the artifact client (none without one).
  actor::executor_connection::HostStorageArtifacts artifacts() const {
    return storage_artifacts(services_.artifact_client);
  }

  // ---- ActorStorage ---------------------------------------------------------

  boost::asio::awaitable<Result<ActorActivation>> acquire_actor(actor::ActorKey actor, HostId host) override;
  boost::asio::awaitable<Status> verify_actor_ownership(actor::ActorKey actor, HostId host,
                                                        std::uint64_t owner_epoch) override;
  boost::asio::awaitable<Result<StoredState>> load_actor_state(actor::ActorKey actor, HostId host,
                                                               std::uint64_t owner_epoch) override;
  boost::asio::awaitable<Result<SqliteRestore>> read_sqlite(actor::ActorKey actor, payload::Bytes snapshot) override;
  boost::asio::awaitable<Result<StateWriteTicket>> prepare_state_write(actor::ActorKey actor, HostId host,
                                                                       std::uint64_t owner_epoch,
                                                                       std::uint64_t state_version) override;

  // ---- HostLeaseRegistry ----------------------------------------------------

  boost::asio::awaitable<Result<host_leases::HostLease>> register_with_inventory(
      host_leases::HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
      std::optional<std::vector<host_leases::ActorQueueInventory>> inventory) override;
  // Finishes the storage with a deadline 25 s ahead.
  boost::asio::awaitable<Status> unregister(std::string host_id, std::string session_id) override;

  // ---- Shutdown -------------------------------------------------------------

  // Ends the session's use of storage by `deadline` (see the file comment):
  // "host actor identity missing" without an actor, else the error of the
  // release ("ownership release timed out" when it outlives the deadline).
  // A failed drain is logged, not returned.
  boost::asio::awaitable<Status> finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Fence {
    std::optional<std::chrono::steady_clock::time_point> safe_until;
    bool fenced = false;         // sticky
    bool writes_closed = false;  // sticky; set by finish before its drain
  };

  // A registration's fence check at `at`: "host session is permanently
  // fenced" when fenced with no safe-until, "host session has no confirmed
  // live lease" when fenced (or safe-until reached) with one.
  Status registration_check(std::chrono::steady_clock::time_point at);
  // As registration_check. REQUIRES: fence_mutex_ held.
  Status registration_check_locked(std::chrono::steady_clock::time_point at);
  std::optional<host_leases::HostLease> lease_copy() const;
  // The lease, or "host lease missing".
  Result<host_leases::HostLease> held_lease() const;
  // Closes the notifications and waits for those under way until
  // kNotificationDrain has passed or `deadline` is reached (see the file
  // comment).
  boost::asio::awaitable<void> close_notifications(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Result<host_leases::HostLease>> register_locked(
      host_leases::HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
      std::optional<std::vector<host_leases::ActorQueueInventory>> inventory);

  HostStorageServices services_;
  bool new_actor_ = false;
  std::optional<bucket::runtime::OwnershipHint> hint_;

  std::mutex fence_mutex_;
  Fence fence_;  // GUARDED_BY(fence_mutex_)

  mutable std::mutex lease_mutex_;
  std::optional<host_leases::HostLease> lease_;  // GUARDED_BY(lease_mutex_)

  std::mutex pending_mutex_;
  std::optional<ActorActivation> pending_;  // GUARDED_BY(pending_mutex_)

  async::Semaphore registration_permit_{1};
  async::Semaphore persistence_permit_{1};

  // Started under the mutex, so none starts once finish has closed them.
  std::mutex notifications_mutex_;
  bool notifications_closed_ = false;  // GUARDED_BY(notifications_mutex_); sticky
  async::BackgroundTasks notifications_;
};

// ---- Storage credentials ------------------------------------------------------

namespace detail {
struct CredentialCell;
}  // namespace detail

// What host credentials are built from.
struct HostCredentialsServices {
  std::optional<bucket::StorageToken> token;  // from the host's storage configuration
  std::shared_ptr<control_plane::client::ControlPlaneClient> client;
  async::CancellationToken shutdown;          // ends the refresh task
  boost::asio::any_io_executor executor;      // runs the refresh task and the notifications
  std::shared_ptr<const clock::Clock> clock;  // the system clock when null
};

// The host's current storage token and the task that refreshes it.
//
// The refresh task asks the control plane for a new storage token and a
// replacement host token 30 s before the earlier of the two expiries (see
// refresh_wait), never more than 10 minutes ahead and never sooner than 1 s
// after the previous attempt, until the shutdown token is cancelled (which
// also cancels a refresh under way). A failed refresh keeps the tokens it
// had and logs a WARN; a refresh that brings no storage token empties the
// cell. The credentials own the task: stop() waits for it at the host's
// shutdown, and dropping the credentials aborts it.
//
// As the credential provider of the host's Cloud Storage clients, headers()
// gives the one header "authorization" ("Bearer " and the token), with a new
// entity tag each time so a client never reuses an earlier set. As the
// storage's observer it sends the inventory notification, at most 2 s long,
// and drops its outcome.
//
// The token is read under a shared lock by every storage request and
// replaced under the exclusive lock by the refresh task; the lock is never
// held across a wait. Neither the token nor the host token appears in a log
// line, an error text or debug_text().
class HostCredentials final : public google::Credentials, public StorageObserver {
 public:
  static constexpr std::chrono::milliseconds kRefreshAhead{30000};
  static constexpr std::chrono::milliseconds kMinimumWait{1000};
  static constexpr std::chrono::milliseconds kMaximumWait{600000};
  static constexpr std::chrono::seconds kNotificationLimit{2};

  // Starts the refresh task.
  static std::shared_ptr<HostCredentials> create(HostCredentialsServices services);
  ~HostCredentials() override;
  HostCredentials(const HostCredentials&) = delete;
  HostCredentials& operator=(const HostCredentials&) = delete;

  // Waits for the refresh task to end once the shutdown token is
  // cancelled, at most `bound`; past it the task is aborted and waited for,
  // with the WARN "storage credential refresh cut short at shutdown".
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration bound);

  // How long the refresh task waits before its next refresh: the earlier of
  // the host token's expiry and the storage token's (when one is held) less
  // 30 s from now, within 1 s and 10 minutes. A clock that failed counts as
  // the end of time, a host token whose expiry is unreadable as due now;
  // both give the shortest wait.
  static std::chrono::milliseconds refresh_wait(const Result<std::uint64_t>& now_ms,
                                                const Result<std::uint64_t>& host_token_expiry_ms,
                                                std::optional<std::uint64_t> storage_expiry_ms);

  // "GCS credentials missing" without a token, "invalid storage credential"
  // when the header value would hold a control byte.
  boost::asio::awaitable<Result<google::AuthHeaders>> headers() const override;
  std::string debug_text() const override { return "HostCredentials"; }

  boost::asio::awaitable<void> inventory_changed() override;

 private:
  HostCredentials(std::shared_ptr<detail::CredentialCell> cell,
                  std::shared_ptr<control_plane::client::ControlPlaneClient> client, async::TaskHandle<void> refresh)
      : cell_(std::move(cell)), client_(std::move(client)), refresh_(std::move(refresh)) {}

  std::shared_ptr<detail::CredentialCell> cell_;
  std::shared_ptr<control_plane::client::ControlPlaneClient> client_;
  async::TaskHandle<void> refresh_;
};

}  // namespace ostrel::host
