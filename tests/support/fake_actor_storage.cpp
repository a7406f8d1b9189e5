/*
 * Keeps an actor's stored state in memory and plays the storage and capture sides of its life
 * cycle. A write goes from a capture's commit through prepare_state_write to write_snapshot, which
 * makes the new object the acknowledged one; a start reads that object back, read_sqlite collects
 * its chain of files, and restore opens a capture from them. Asynchronous operations first await
 * their queued fault and only then lock and touch state, so a failed call changes nothing but the
 * log and the fault queue. The event log is shared by both sides and has its own lock.
 */
#include "support/fake_actor_storage.hpp"

#include <utility>

#include "json/base64.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"

namespace ostrel::testing {

namespace {

using host::StateWriteTicket;

// Tracks the current transaction and the last one handed out as files. The second starts at 0 even
// after a restore: restored at 5, a commit at 7 gives one level 9 file 1-7, and a commit at 9 then
// gives a level 0 file 8-9. The raw owner pointer means the FakeCaptures must outlive its
// captures.
class FakeCapture final : public host::ActorCapture {
 public:
  FakeCapture(FakeCaptures* owner, std::uint64_t txid) : owner_(owner), txid_(txid) {}

  boost::asio::awaitable<Result<std::vector<walship::TxfFile>>> commit(host::ExecutorSqliteState state) override {
    // The fault comes before any change, so a commit repeated after a failure covers the same
    // transactions again.
    CO_TRY_VOID(co_await owner_->fault(CaptureOp::commit));
    // An equal transaction is allowed and, once handed out, yields an empty list; only a lower one
    // is an error.
    if (state.txid < txid_) co_return fail("SQLite transaction went backwards");
    std::vector<walship::TxfFile> files;
    if (state.txid > handed_out_) {
      if (handed_out_ == 0) {
        files.push_back(fake_txf(9, 1, state.txid));
      } else {
        files.push_back(fake_txf(0, handed_out_ + 1, state.txid));
      }
    }
    // Logged only on success, unlike the storage calls, which log before their fault.
    owner_->log()->add("capture commit " + std::to_string(state.txid));
    txid_ = state.txid;
    handed_out_ = state.txid;
    co_return files;
  }

  host::ExecutorSqliteState state() const override { return {txid_, "/fake/actor.sqlite"}; }

 private:
  FakeCaptures* owner_;
  std::uint64_t txid_ = 0;
  std::uint64_t handed_out_ = 0;
};

// The next fault queued for `operation`, applied: "*mu" and "*faults" belong
// to the fake, which outlives every call into it.
template <class Op>
boost::asio::awaitable<Status> take_fault(std::mutex& mu, std::map<Op, std::deque<Fault>>& faults, Op operation) {
  std::optional<Fault> next;
  {
    // The lock ends with this block, before the gate is awaited: a coroutine may resume on another
    // thread, and a held mutex would block every other call meanwhile. Taking the fault off the
    // queue makes it hit one call only.
    std::lock_guard lock(mu);
    auto it = faults.find(operation);
    if (it != faults.end() && !it->second.empty()) {
      next = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (!next) co_return Status{};
  // Gate first, then error, so a fault with both is a delayed failure. A fault with neither is
  // used up without effect, which lets one call pass before the next queued fault applies.
  if (next->gate) co_await next->gate->wait();
  if (next->error) co_return std::unexpected(*next->error);
  co_return Status{};
}

}  // namespace

// The data is base64 text of the range, such as "txf 1-3", so files of different ranges can be
// told apart; the level is not part of it.
walship::TxfFile fake_txf(std::uint8_t level, std::uint64_t first, std::uint64_t last) {
  walship::TxfFile file;
  file.level = level;
  file.first = first;
  file.last = last;
  file.data = payload::Bytes::copy_of(json::base64_encode("txf " + std::to_string(first) + "-" + std::to_string(last)));
  return file;
}

void EventLog::add(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

// Returns a copy, so the caller can inspect it while other threads go on adding events.
std::vector<std::string> EventLog::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void EventLog::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// ---- Storage -------------------------------------------------------------------------

FakeActorStorage::FakeActorStorage(std::shared_ptr<EventLog> log, std::uint64_t owner_epoch)
    : log_(std::move(log)), owner_epoch_(owner_epoch) {}

// Faults for one operation are used in the order they were queued.
void FakeActorStorage::inject(StorageOp operation, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[operation].push_back(std::move(fault));
}

// Unlike a queued fault, this error stays in force for every check until it is replaced or
// cleared.
void FakeActorStorage::set_authority_error(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  authority_error_ = std::move(error);
}

// Calls that compare epochs fail from now on if they carry the old one, which is how a test
// simulates a lost actor.
void FakeActorStorage::set_owner_epoch(std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  owner_epoch_ = epoch;
}

void FakeActorStorage::set_session(std::string session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

std::uint64_t FakeActorStorage::acknowledged_version() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

// Takes the lock itself, so it must not be called with mu_ held: the mutex is not recursive.
std::optional<payload::Bytes> FakeActorStorage::object(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeActorStorage::object_count() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

boost::asio::awaitable<Status> FakeActorStorage::fault(StorageOp operation) {
  return take_fault(mu_, faults_, operation);
}

// The key and host are ignored: there is one state, whichever actor asks.
boost::asio::awaitable<Result<host::ActorActivation>> FakeActorStorage::acquire_actor(actor::ActorKey,
                                                                                      host::HostId) {
  log_->add("acquire_actor");
  CO_TRY_VOID(co_await fault(StorageOp::acquire_actor));
  std::lock_guard lock(mu_);
  host::ActorActivation activation{std::nullopt, owner_epoch_, acknowledged_};
  // Version 0 means nothing has been written; the object name is then empty and at() would throw.
  if (acknowledged_ != 0) activation.snapshot = objects_.at(acknowledged_object_);
  co_return activation;
}

boost::asio::awaitable<Status> FakeActorStorage::verify_actor_ownership(actor::ActorKey, host::HostId,
                                                                        std::uint64_t owner_epoch) {
  CO_TRY_VOID(co_await fault(StorageOp::verify_actor_ownership));
  // Locked after the fault, so a call held at a gate is judged by the epoch in force when it
  // continues.
  std::lock_guard lock(mu_);
  if (owner_epoch != owner_epoch_) co_return fail("actor ownership changed");
  co_return Status{};
}

boost::asio::awaitable<Result<host::StoredState>> FakeActorStorage::load_actor_state(actor::ActorKey, host::HostId,
                                                                                     std::uint64_t owner_epoch) {
  log_->add("load_actor_state " + std::to_string(owner_epoch));
  CO_TRY_VOID(co_await fault(StorageOp::load_actor_state));
  std::lock_guard lock(mu_);
  if (owner_epoch != owner_epoch_) co_return fail("actor ownership changed");
  host::StoredState stored{acknowledged_, {}};
  if (acknowledged_ != 0) stored.snapshot = objects_.at(acknowledged_object_);
  co_return stored;
}

boost::asio::awaitable<Result<host::SqliteRestore>> FakeActorStorage::read_sqlite(actor::ActorKey,
                                                                                  payload::Bytes bytes) {
  log_->add("read_sqlite");
  CO_TRY_VOID(co_await fault(StorageOp::read_sqlite));
  CO_TRY(state_log::StateSnapshot snapshot, state_log::StateSnapshot::decode(bytes));
  // The target transaction comes from the newest snapshot; its ancestors only contribute files.
  host::SqliteRestore restore{{}, snapshot.sqlite.txid};
  // Walk the chain back to its base, then hand out the files base first.
  std::vector<std::vector<walship::TxfFile>> parts{snapshot.sqlite.files};
  std::optional<storage::SnapshotRef> parent = snapshot.sqlite.parent;
  // With snapshots 3, 2 and 1 linked by parent, parts holds their files in that order, and the
  // reversed loop below returns 1, 2, 3. No lock is held here because object() locks for each
  // lookup.
  while (parent) {
    std::optional<payload::Bytes> stored = object(parent->object);
    if (!stored) co_return fail("snapshot parent is missing: " + parent->object);
    CO_TRY(state_log::StateSnapshot older, state_log::StateSnapshot::decode(*stored));
    parts.push_back(older.sqlite.files);
    parent = older.sqlite.parent;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    restore.files.insert(restore.files.end(), it->begin(), it->end());
  }
  co_return restore;
}

std::size_t FakeActorStorage::authority_checks() const {
  std::lock_guard lock(mu_);
  return authority_checks_;
}

Status FakeActorStorage::ensure_authority() {
  std::lock_guard lock(mu_);
  // Counted before the error is looked at, so failed checks are included.
  ++authority_checks_;
  if (authority_error_) return std::unexpected(*authority_error_);
  return {};
}

boost::asio::awaitable<Result<StateWriteTicket>> FakeActorStorage::prepare_state_write(actor::ActorKey actor,
                                                                                       host::HostId,
                                                                                       std::uint64_t owner_epoch,
                                                                                       std::uint64_t state_version) {
  log_->add("prepare_state_write " + std::to_string(state_version + 1));
  CO_TRY_VOID(co_await fault(StorageOp::prepare_state_write));
  std::lock_guard lock(mu_);
  if (owner_epoch != owner_epoch_) co_return fail("actor ownership changed");
  // The real name builder makes the name for version 1, and cutting "1.json" off leaves the
  // directory shared by all versions of this epoch. For state version 2 the ticket then names
  // "3.json" in it.
  CO_TRY(std::string first, storage::snapshot_object_name(actor, 1, storage::owner_nonce(owner_epoch_)));
  const std::string prefix = first.substr(0, first.size() - std::string("1.json").size());
  storage::StateStream stream{session_, prefix, owner_epoch_, acknowledged_};
  co_return StateWriteTicket{stream, prefix + std::to_string(state_version + 1) + ".json", state_version + 1};
}

boost::asio::awaitable<Status> FakeActorStorage::write_snapshot(StateWriteTicket ticket, payload::Bytes bytes) {
  log_->add("write_snapshot " + std::to_string(ticket.version));
  CO_TRY_VOID(co_await fault(StorageOp::write_snapshot));
  std::lock_guard lock(mu_);
  // Object, version and name change under one lock, so a reader that sees a version also finds its
  // object.
  objects_[ticket.object] = bytes;
  acknowledged_ = ticket.version;
  acknowledged_object_ = ticket.object;
  // A write that fails leaves "write_snapshot 3" in the log without "stored 3", so tests can tell
  // an attempt from a completed write.
  log_->add("stored " + std::to_string(ticket.version));
  co_return Status{};
}

// ---- Captures ------------------------------------------------------------------------

void FakeCaptures::inject(CaptureOp operation, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[operation].push_back(std::move(fault));
}

boost::asio::awaitable<Status> FakeCaptures::fault(CaptureOp operation) {
  return take_fault(mu_, faults_, operation);
}

boost::asio::awaitable<Result<std::unique_ptr<host::ActorCapture>>> FakeCaptures::open() {
  log_->add("capture open");
  CO_TRY_VOID(co_await fault(CaptureOp::open));
  co_return std::make_unique<FakeCapture>(this, 0);
}

boost::asio::awaitable<Result<std::unique_ptr<host::ActorCapture>>> FakeCaptures::restore(
    std::vector<walship::TxfFile> files, std::uint64_t txid) {
  std::string event = "capture restore " + std::to_string(txid) + " from";
  // Gives, for example, "capture restore 5 from 1-3 4-5".
  for (const auto& file : files) event += " " + std::to_string(file.first) + "-" + std::to_string(file.last);
  log_->add(event);
  CO_TRY_VOID(co_await fault(CaptureOp::restore));
  // The files must begin at transaction 1 and end at txid. The empty test has to come first, since
  // front() and back() need an element.
  if (files.empty() || files.front().first != 1 || files.back().last != txid) {
    co_return fail("restore chain does not reach its transaction");
  }
  co_return std::make_unique<FakeCapture>(this, txid);
}

}  // namespace ostrel::testing
