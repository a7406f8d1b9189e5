// TXF files and SQLite positions as records, the capture of one actor
// database, and reading an actor's fields from a stored state.
//
// `TxfFile` carries one TXF file of a state's chain as base64 text (standard
// alphabet, "=" padding), held in shared bytes that may be a mapped temporary
// file: the data is never decoded into memory as a whole. JSON:
// {"level":0,"first":1,"last":3,"data":"..."}; the reader takes the keys in
// any order, skips undeclared ones, and takes the array form too.
//
// `SqliteState` tells an executor where the live database is and which
// transaction it reached: {"txid":3,"path":"/tmp/.../actor.sqlite"}.
//
// `SqliteCapture` owns one live directory in the system temporary directory:
//   actor.sqlite   the actor database, written by the executor
//   replica/       the registry's replica (replica/txf/<level>/...)
//   recovery/      only while a stored chain is being restored
// and hands out, at each commit, exactly the TXF files since the previous
// one. Dropping it unregisters the database and deletes the directory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"


namespace ostrel::walship {

class Replicator;
class DatabaseRestore;

// ---- Records ---------------------------------------------------------------------

struct TxfFile {
  std::uint8_t level = 0;   // 0 incremental, 9 snapshot
  std::uint64_t first = 0;  // the header's min_txid
  std::uint64_t last = 0;   // the header's max_txid
  payload::Bytes data;      // base64 text; copies share it

  // "invalid TXF level", "invalid TXF transaction range", "invalid TXF
  // snapshot", a base64 error (invalid data), "empty TXF file".
  Status validate() const;
  // <root>/txf/<level>/<first>-<last>.txf, 16 lower-case hex digits each.
  std::filesystem::path path(const std::filesystem::path& root) const;
};

bool read_json(json::Decoder& d, TxfFile& out);
void write_json(json::Writer& w, const TxfFile& file);

// The file name of a TXF file: "<first>-<last>.txf".
std::string txf_file_name(std::uint64_t first, std::uint64_t last);
// The inverse of txf_file_name (either case of hexadecimal digits, a "+" in
// place of a first digit); none unless 1 <= first <= last.
std::optional<std::pair<std::uint64_t, std::uint64_t>> range(std::string_view file_name);

// Base64-encodes the file at `path` into a spool. Blocking.
Result<TxfFile> read_txf_file(const std::filesystem::path& path, std::uint64_t first, std::uint64_t last,
                              std::uint8_t level);

// Validates each file and decodes it to TxfFile::path(root), creating the
// directories; no data sync (working copies). Files written before a failure
// stay. Each write runs on the blocking pool.
boost::asio::awaitable<Status> write_files(std::filesystem::path root, std::vector<TxfFile> files);
// The same, synchronously.
Status write_files_blocking(const std::filesystem::path& root, const std::vector<TxfFile>& files);

struct SqliteState {
  std::uint64_t txid = 0;
  std::optional<std::string> path;

  friend bool operator==(const SqliteState&, const SqliteState&) = default;
};

bool read_json(json::Decoder& d, SqliteState& out);
void write_json(json::Writer& w, const SqliteState& state);

// ---- Capture ---------------------------------------------------------------------

// The statement that gives every actor database its fields table.
inline constexpr std::string_view kFieldsTableSql =
    "CREATE TABLE IF NOT EXISTS __pelto_fields (name TEXT PRIMARY KEY, value TEXT NOT NULL "
    "CHECK(json_valid(value)))";

// Opens (creating) the database, switches it to WAL with automatic
// checkpoints off, creates the fields table and requires "PRAGMA quick_check"
// to answer "ok" ("invalid actor SQLite database"). Blocking.
Status prepare_database(const std::filesystem::path& database);

class SqliteCapture {
 public:
  // A new empty database under capture.
  static boost::asio::awaitable<Result<SqliteCapture>> open(std::shared_ptr<Replicator> replicator);
  // The database rebuilt from a complete chain (from TXID 1) at `txid`.
  static boost::asio::awaitable<Result<SqliteCapture>> restore(std::shared_ptr<Replicator> replicator,
                                                               std::vector<TxfFile> files, std::uint64_t txid);

  SqliteCapture(SqliteCapture&& other) noexcept;
  SqliteCapture& operator=(SqliteCapture&& other) noexcept;
  SqliteCapture(const SqliteCapture&) = delete;
  SqliteCapture& operator=(const SqliteCapture&) = delete;
  // Drops the capture: unregisters and deletes the live directory on a
  // detached task, or deletes it at once when no runtime runs this thread.
  ~SqliteCapture();

  // The files that carry the transactions from the previous commit to the
  // executor's TXID, in chain order: a level-9 base when the replica holds a
  // snapshot in the window (the replica is then pruned below it), then
  // level-0 files. Empty when nothing was committed since. A failure changes
  // nothing. Needs exclusive use; the capture must outlive the operation.
  boost::asio::awaitable<Result<std::vector<TxfFile>>> commit(SqliteState state);

  SqliteState state() const;
  std::filesystem::path replica() const;
  std::filesystem::path database() const;
  const std::filesystem::path& directory() const { return dir_; }
  std::uint64_t txid() const { return txid_; }
  std::uint64_t committed() const { return committed_; }

 private:
  SqliteCapture(std::shared_ptr<Replicator> replicator, std::filesystem::path dir)
      : replicator_(std::move(replicator)), dir_(std::move(dir)) {}
  static boost::asio::awaitable<Result<SqliteCapture>> start(std::shared_ptr<Replicator> replicator,
                                                             std::filesystem::path dir);
  void drop();

  std::shared_ptr<Replicator> replicator_;
  std::uint64_t txid_ = 0;
  std::uint64_t committed_ = 0;
  std::filesystem::path dir_;  // empty once moved from
};

// ---- Fields ----------------------------------------------------------------------

// Rebuilds the state's database from its complete chain in a temporary
// directory, reads its fields through a read-only inspection connection and
// deletes the directory again, whether it succeeds or fails. A caller that
// abandons the read midway leaves the removal to the blocking pool, which
// runs it even when the caller's context is shutting down.
boost::asio::awaitable<Result<nlohmann::json>> read_state(std::shared_ptr<DatabaseRestore> restorer,
                                                          std::vector<TxfFile> files, std::uint64_t txid);

}  // namespace ostrel::walship
