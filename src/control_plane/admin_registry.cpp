/*
 * Stores each project's launch spec and published contract, either in memory or in PostgreSQL. A
 * change starts with lock_deployment, which waits for the deployment lock and returns an update
 * object; register_ and remove run on that object, and the lock lasts as long as it does.
 * register_ reports whether anything stored really changed. Plain reads do not take the deployment
 * lock. RegistryLaunchSpecs turns the stored specs into the shorter form that the spare pool
 * reads.
 */
#include "control_plane/admin_registry.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "async/semaphore.hpp"
#include "core/poison.hpp"
#include "json/exact_value.hpp"
#include "json/writer.hpp"
#include "postgres/connection.hpp"
#include "postgres/pool.hpp"

namespace ostrel::control_plane::admin {
namespace asio = boost::asio;

namespace {

// The common start of every register: the update's own project, then a
// valid launch configuration.
Status check_registration(const std::string& update_project, const HostLaunchSpec& spec) {
  // The project is compared first, so a spec for another project is refused with that error even
  // when it is invalid as well.
  if (spec.project_id != update_project) return fail(std::string(kProjectDiffers));
  return spec.validate();
}

// Two absent contracts are equal, and one present against one absent is a change. When both exist,
// the hash and the content must both match.
bool same_contract(const std::optional<contracts::PublishedContract>& stored,
                   const std::optional<contracts::PublicActorContract>& next) {
  if (stored.has_value() != next.has_value()) return false;
  if (!stored) return true;
  return stored->contract_hash == next->contract_hash() && stored->contract == next->contract();
}

}  // namespace

// ---- In memory ----------------------------------------------------------------

struct LocalAdminRegistry::State {
  struct Entry {
    std::optional<HostLaunchSpec> spec;
    std::optional<contracts::PublishedContract> contract;
  };

  // Held for copies in or out; an exception that leaves while it is held
  // marks the entries broken for good.
  PoisonableMutex mutex;
  std::map<std::string, Entry> entries;   // GUARDED_BY(mutex)
  // One lock serves the whole registry, so updates of different projects also wait for each other
  // here. The PostgreSQL registry locks by project.
  async::AsyncMutex deployment_lock;      // held by every update
};

namespace {

// Holds the deployment lock through guard_. Members are destroyed in reverse order, so guard_ lets
// go while state_ still keeps the mutex alive; guard_ must therefore stay declared after state_.
class LocalDeploymentUpdate final : public DeploymentUpdate {
 public:
  LocalDeploymentUpdate(std::string project_id, std::shared_ptr<LocalAdminRegistry::State> state,
                        async::AsyncMutex::Guard guard)
      : project_id_(std::move(project_id)), state_(std::move(state)), guard_(std::move(guard)) {}

  asio::awaitable<Result<bool>> register_(HostLaunchSpec spec,
                                          std::optional<contracts::PublicActorContract> contract) override {
    // Checked before the entries are touched, so a refused spec leaves the stored one as it was.
    CO_TRY_VOID(check_registration(project_id_, spec));
    CO_TRY(PoisonGuard guard, lock_unpoisoned(state_->mutex, kRegistryPoisoned));
    LocalAdminRegistry::State::Entry& entry = state_->entries[project_id_];
    // The comparison has to come before the assignments below, which overwrite the entry and move
    // from `spec`. A project without a stored spec always counts as changed.
    const bool changed = !entry.spec || *entry.spec != spec || !same_contract(entry.contract, contract);
    entry.spec = std::move(spec);
    // Registering without a contract removes the one stored earlier.
    entry.contract.reset();
    if (contract) entry.contract = contracts::PublishedContract::of(*contract);
    co_return changed;
  }

  // Drops the spec and the contract together. Removing a project that is not stored succeeds.
  asio::awaitable<Status> remove() override {
    CO_TRY(PoisonGuard guard, lock_unpoisoned(state_->mutex, kRegistryPoisoned));
    state_->entries.erase(project_id_);
    co_return Status{};
  }

 private:
  std::string project_id_;
  std::shared_ptr<LocalAdminRegistry::State> state_;
  async::AsyncMutex::Guard guard_;
};

}  // namespace

LocalAdminRegistry::LocalAdminRegistry() : state_(std::make_shared<State>()) {}

asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> LocalAdminRegistry::lock_deployment(std::string project_id) {
  // The coroutine keeps its own reference, so the lock it waits on stays alive even if the
  // registry is destroyed meanwhile.
  std::shared_ptr<State> state = state_;
  async::AsyncMutex::Guard guard = co_await state->deployment_lock.lock();
  co_return std::make_unique<LocalDeploymentUpdate>(std::move(project_id), std::move(state), std::move(guard));
}

// An unknown project and a known one without a contract both give an empty optional, so callers
// cannot tell them apart.
asio::awaitable<Result<std::optional<contracts::PublishedContract>>> LocalAdminRegistry::deployment_contract(
    std::string project_id) {
  CO_TRY(PoisonGuard guard, lock_unpoisoned(state_->mutex, kRegistryPoisoned));
  auto it = state_->entries.find(project_id);
  if (it == state_->entries.end()) co_return std::nullopt;
  co_return it->second.contract;
}

asio::awaitable<Result<std::optional<HostLaunchSpec>>> LocalAdminRegistry::launch_spec(std::string project_id) {
  CO_TRY(PoisonGuard guard, lock_unpoisoned(state_->mutex, kRegistryPoisoned));
  auto it = state_->entries.find(project_id);
  if (it == state_->entries.end()) co_return std::nullopt;
  co_return it->second.spec;
}

asio::awaitable<Result<std::vector<HostLaunchSpec>>> LocalAdminRegistry::launch_specs() {
  CO_TRY(PoisonGuard guard, lock_unpoisoned(state_->mutex, kRegistryPoisoned));
  std::vector<HostLaunchSpec> specs;
  // The map yields the specs ordered by project ID. The PostgreSQL query sets no order, so callers
  // of the interface should not depend on one.
  for (const auto& [project, entry] : state_->entries)
    if (entry.spec) specs.push_back(*entry.spec);
  co_return specs;
}

// ---- PostgreSQL -----------------------------------------------------------------

namespace {

// from_row reads these columns by position, so a new column belongs at the end or needs its
// indexes moved. launch_spec appends its WHERE clause to this text.
constexpr const char* kSelectSpecs =
    "SELECT image_ref, working_directory, actor_entrypoint, secret_refs, code_snapshot, source_json, project_id, "
    "sandbox_json FROM ostrel_deployment";

// The final WHERE skips the update when nothing differs, so the affected row count tells a real
// change from a repeat, and updated_at moves only on a real change. IS DISTINCT FROM treats two
// NULLs as equal and a NULL against a value as different, which plain comparison would not. A new
// column has to be added to the insert, the SET list and both sides of the comparison, or changes
// to it go unnoticed.
constexpr const char* kUpsertDeployment =
    "INSERT INTO ostrel_deployment (project_id, image_ref, working_directory, actor_entrypoint, secret_refs, "
    "code_snapshot, source_json, sandbox_json) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
    "ON CONFLICT (project_id) DO UPDATE SET image_ref = EXCLUDED.image_ref, "
    "working_directory = EXCLUDED.working_directory, actor_entrypoint = EXCLUDED.actor_entrypoint, "
    "secret_refs = EXCLUDED.secret_refs, code_snapshot = EXCLUDED.code_snapshot, "
    "source_json = EXCLUDED.source_json, sandbox_json = EXCLUDED.sandbox_json, updated_at = clock_timestamp() "
    "WHERE (ostrel_deployment.image_ref, ostrel_deployment.working_directory, ostrel_deployment.actor_entrypoint, "
    "ostrel_deployment.secret_refs, ostrel_deployment.code_snapshot, ostrel_deployment.source_json, "
    "ostrel_deployment.sandbox_json) IS DISTINCT FROM (EXCLUDED.image_ref, EXCLUDED.working_directory, "
    "EXCLUDED.actor_entrypoint, EXCLUDED.secret_refs, EXCLUDED.code_snapshot, EXCLUDED.source_json, "
    "EXCLUDED.sandbox_json)";

// The hash alone decides whether the row is rewritten, so contract_json changes only together with
// contract_hash.
constexpr const char* kUpsertContract =
    "INSERT INTO ostrel_contracts (project_id, contract_hash, contract_json) VALUES ($1, $2, $3) "
    "ON CONFLICT (project_id) DO UPDATE SET contract_hash = EXCLUDED.contract_hash, "
    "contract_json = EXCLUDED.contract_json WHERE ostrel_contracts.contract_hash IS DISTINCT FROM "
    "EXCLUDED.contract_hash";

class PostgresDeploymentUpdate final : public DeploymentUpdate {
 public:
  PostgresDeploymentUpdate(std::string project_id, std::unique_ptr<postgres::Connection> connection)
      : project_id_(std::move(project_id)), connection_(std::move(connection)) {}

  // Writes spec and contract in one transaction, so other sessions see both changes or neither.
  asio::awaitable<Result<bool>> register_(HostLaunchSpec spec,
                                          std::optional<contracts::PublicActorContract> contract) override {
    CO_TRY_VOID(check_registration(project_id_, spec));
    CO_TRY_VOID(co_await connection_->batch(std::string("START TRANSACTION")));
    // The result is kept instead of being returned at once on failure, because the rollback below
    // still has to run.
    Result<bool> changed = co_await write(spec, contract);
    if (changed) {
      Status committed = co_await connection_->batch(std::string("COMMIT"));
      if (committed) co_return changed;
      // A failed commit replaces the earlier success, so the caller is never told of a change that
      // was not confirmed.
      changed = std::unexpected(std::move(committed).error());
    }
    // The original error is the one that matters; a connection too broken
    // to roll back has ended the transaction with it.
    if (connection_->transaction_state() != postgres::TransactionState::idle)
      (void)co_await connection_->batch(std::string("ROLLBACK"));
    co_return changed;
  }

  // A single statement commits by itself, so no explicit transaction is needed. The row count is
  // dropped, and removing an absent project therefore succeeds.
  asio::awaitable<Status> remove() override {
    postgres::Params params = {postgres::Param::text(project_id_)};
    CO_TRY_VOID(co_await connection_->execute(std::string("DELETE FROM ostrel_deployment WHERE project_id=$1"),
                                              std::move(params)));
    co_return Status{};
  }

 private:
  // Runs inside the transaction opened by register_ and returns whether either table changed. It
  // leaves commit and rollback to the caller.
  asio::awaitable<Result<bool>> write(const HostLaunchSpec& spec,
                                      const std::optional<contracts::PublicActorContract>& contract) {
    using postgres::Param;
    std::optional<std::string> source;
    if (spec.source) source = json::to_json(*spec.source);
    // An empty map is stored as "{}" and not as NULL, because from_row reads this column as
    // required text.
    const std::string sandboxes = spec.sandboxes.empty() ? "{}" : contracts::write_sandbox_map(spec.sandboxes);
    // The values follow $1 to $8 of kUpsertDeployment, where the project ID comes first. That
    // differs from the column order of kSelectSpecs.
    postgres::Params row = {Param::text(project_id_),
                            Param::text(spec.image_ref),
                            Param::text(spec.working_directory),
                            postgres::Param::optional_text(spec.actor_entrypoint),
                            Param::text_array(spec.secret_refs),
                            postgres::Param::optional_text(spec.code_snapshot),
                            postgres::Param::optional_text(source),
                            Param::text(sandboxes)};
    CO_TRY_CTX(const std::uint64_t deployment, "register PostgreSQL deployment",
               co_await connection_->execute(std::string(kUpsertDeployment), std::move(row)));
    // Without a contract the stored one is deleted, and the delete counts a row only if there was
    // one. With a contract the text is replaced by the upsert, and the two further parameters it
    // needs are added.
    std::string sql = "DELETE FROM ostrel_contracts WHERE project_id = $1";
    postgres::Params contract_row = {Param::text(project_id_)};
    if (contract) {
      sql = kUpsertContract;
      contract_row.push_back(Param::text(contract->contract_hash()));
      contract_row.push_back(Param::text(json::to_text(contract->contract())));
    }
    CO_TRY(const std::uint64_t contract_rows, co_await connection_->execute(std::move(sql), std::move(contract_row)));
    // An unchanged spec whose contract was dropped gives 0 and 1 rows, so true; repeating an
    // identical registration gives 0 and 0, so false.
    co_return deployment > 0 || contract_rows > 0;
  }

  std::string project_id_;
  std::unique_ptr<postgres::Connection> connection_;  // out of the pool; closed with the update
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> PostgresAdminRegistry::lock_deployment(
    std::string project_id) {
  // The advisory lock is tied to the database session. The connection is therefore detached from
  // the pool: if it were returned and reused, the lock would stay held by a session that no longer
  // has an update.
  CO_TRY(postgres::PooledConnection pooled, co_await database_.client());
  // Closed, and so unlocked, on every way out but the update's.
  std::unique_ptr<postgres::Connection> connection = pooled.detach();
  postgres::Params params = {postgres::Param::text(project_id)};
  // The first key separates these locks from other advisory locks, and the second stands for the
  // project. hashtext yields 32 bits, so two projects can share a lock; they then only wait for
  // each other. The lock also holds between processes that use the same database.
  CO_TRY_VOID(co_await connection->query(
      std::string("SELECT pg_advisory_lock(hashtext('ostrel-deployment'), hashtext($1))"), std::move(params)));
  co_return std::make_unique<PostgresDeploymentUpdate>(std::move(project_id), std::move(connection));
}

asio::awaitable<Result<std::optional<contracts::PublishedContract>>> PostgresAdminRegistry::deployment_contract(
    std::string project_id) {
  postgres::Params params = {postgres::Param::text(project_id)};
  CO_TRY(std::optional<postgres::Row> row,
         co_await database_.query_opt(
             std::string("SELECT contract_hash, contract_json FROM ostrel_contracts WHERE project_id = $1"),
             std::move(params)));
  if (!row) co_return std::nullopt;
  CO_TRY(std::string hash, row->text(0));
  CO_TRY(std::string text, row->text(1));
  CO_TRY(json::ExactValue contract, json::read_exact(text));
  // The hash is passed on as stored, not recomputed from the parsed contract.
  co_return contracts::PublishedContract{std::move(hash), std::move(contract)};
}

// An absent row is an empty optional, while a row that cannot be read is an error. The spec is not
// validated on the way out.
asio::awaitable<Result<std::optional<HostLaunchSpec>>> PostgresAdminRegistry::launch_spec(std::string project_id) {
  postgres::Params params = {postgres::Param::text(project_id)};
  CO_TRY_CTX(std::optional<postgres::Row> row, "load PostgreSQL host launch spec",
             co_await database_.query_opt(std::string(kSelectSpecs) + " WHERE project_id = $1", std::move(params)));
  if (!row) co_return std::nullopt;
  CO_TRY(HostLaunchSpec spec, HostLaunchSpec::from_row(*row));
  co_return spec;
}

// One unreadable row fails the whole call, so callers never get a partial list. An empty table
// gives an empty list.
asio::awaitable<Result<std::vector<HostLaunchSpec>>> PostgresAdminRegistry::launch_specs() {
  CO_TRY(postgres::PooledConnection connection, co_await database_.client());
  CO_TRY_CTX(std::vector<postgres::Row> rows, "load PostgreSQL host launch specs",
             co_await connection->query(std::string(kSelectSpecs), postgres::Params{}));
  std::vector<HostLaunchSpec> specs;
  specs.reserve(rows.size());
  for (const postgres::Row& row : rows) {
    CO_TRY(HostLaunchSpec spec, HostLaunchSpec::from_row(row));
    specs.push_back(std::move(spec));
  }
  co_return specs;
}

// ---- The spare pool's view ------------------------------------------------------

asio::awaitable<Result<std::vector<sandbox::pool::SpareLaunchSpec>>> RegistryLaunchSpecs::launch_specs() const {
  CO_TRY(std::vector<HostLaunchSpec> specs, co_await registry_->launch_specs());
  std::vector<sandbox::pool::SpareLaunchSpec> out;
  out.reserve(specs.size());
  for (const HostLaunchSpec& spec : specs)
    out.push_back({spec.image_ref, spec.code_snapshot.has_value(), spec.host_config_key()});
  co_return out;
}

}  // namespace ostrel::control_plane::admin
