/*
 * Moves actor databases between live SQLite files and chains of TXF files held as base64 text. A
 * capture prepares a database in a temporary directory, registers it with the replicator and, at
 * each commit, reads the replica's new files back as one gapless chain. Going the other way, a
 * chain is decoded to disk, rebuilt into a database and then either captured again or opened for
 * inspection to read its fields as JSON. File and SQLite work mostly runs as blocking tasks that
 * own their arguments, while the coroutines order the steps. Temporary directories have one owner
 * at a time, and an empty path marks an owner with nothing left to delete.
 */
#include "walship/storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "json/base64.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "pelto_walship/store.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/sqlite.hpp"
#include "walship.hpp"
#include "walship/internal/inspection.hpp"
#include "walship/internal/replica_index.hpp"

namespace ostrel::walship {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Slice size both for base64 text being decoded and for file bytes being encoded. 65536 is a
// multiple of 4, so a full slice of text decodes to 49152 bytes, but it is not a multiple of 3, so
// encoding leaves a remainder between slices.
constexpr std::size_t kReadChunk = 65536;
// Decoded bytes are written once this many have gathered. At 49152 bytes a slice, that happens
// after the sixth, with 294912 bytes in the buffer.
constexpr std::size_t kWriteBuffer = 262144;
// The highest TXID has no successor: adding 1 wraps to 0, so the chain arithmetic in commit_window
// has to refuse it.
constexpr std::uint64_t kMaxTxid = std::numeric_limits<std::uint64_t>::max();
constexpr int kOpenFlags = 0x8046;  // read-write, create, URI, no mutex
constexpr int kBusyTimeoutMs = 5000;

// Decodes the data twice: validate() runs through all of it first, so bad base64 or an empty file
// is refused before O_TRUNC can destroy an existing target. A write that fails later leaves a
// partial file behind.
Status write_file(const fs::path& root, const TxfFile& file) {
  TRY(file.validate());
  const fs::path target = file.path(root);
  const fs::path directory = target.parent_path();
  if (directory.empty()) return fail("TXF directory missing", ErrorKind::invalid_input);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(Error::from_error_code(ec).context("create " + directory.string()));

  sys::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return fail(Error::io("create " + target.string(), errno));
  json::Base64Decoder decoder(json::kBase64Standard);
  std::string buffer;
  // Less than kWriteBuffer is held before a slice is decoded, and a slice adds less than its own
  // length, so the buffer never has to grow.
  buffer.reserve(kWriteBuffer + kReadChunk);
  std::string_view text = file.data.view();
  while (!text.empty()) {
    const std::string_view chunk = text.substr(0, kReadChunk);
    text.remove_prefix(chunk.size());
    TRY(decoder.update(chunk, buffer));
    if (buffer.size() >= kWriteBuffer) {
      TRY(sys::write_all(out.get(), buffer, target));
      buffer.clear();
    }
  }
  // The decoder may still hold a tail, so the last write has to follow finish().
  TRY(decoder.finish(buffer));
  TRY(sys::write_all(out.get(), buffer, target));
  // Closed explicitly because a delayed write error can surface here, and the destructor would
  // have no way to return it.
  return with_context(out.close(), "close " + target.string());
}

// Passes the string on to a spool piece by piece, so a large file never has to exist as one
// std::string. `out` is assigned only once the spool has finished, and keeps its old value on
// failure.
bool read_data(json::Decoder& d, payload::Bytes& out) {
  payload::Spool spool;
  const bool read = d.read_string(
      [&spool](std::string_view chunk) { return spool.write(chunk).has_value(); }, "a string",
      "temporary storage object exceeds 2 GiB");
  if (!read) return false;
  auto bytes = std::move(spool).finish();
  if (!bytes) return d.fail(bytes.error().to_string());
  out = std::move(*bytes);
  return true;
}

// Built once, on the first call, and then shared by the reader and the writer. Only `data` needs
// its own functions, since it lives in spooled bytes and not in a plain string.
const json::Record<TxfFile>& txf_file_json() {
  static const auto record = json::Record<TxfFile>("TxfFile")
                                 .field("level", &TxfFile::level)
                                 .field("first", &TxfFile::first)
                                 .field("last", &TxfFile::last)
                                 .field("data", &TxfFile::data, read_data)
                                 .written_by([](json::Writer& w, const TxfFile& f) { w.string(f.data.view()); })
                                 .ignore_unknown();
  return record;
}

const json::Record<SqliteState>& sqlite_state_json() {
  static const auto record = json::Record<SqliteState>("SqliteState")
                                 .field("txid", &SqliteState::txid)
                                 .optional("path", &SqliteState::path)
                                 .omit_if([](const SqliteState& s) { return !s.path.has_value(); })
                                 .ignore_unknown();
  return record;
}

// Runs `fn` (returning Result<T>) on the blocking pool; an exception that
// escapes it becomes the error. Callers pass a named lambda (g++ 12 mishandles
// lambda temporaries inside co_await expressions).
template <class T, class F>
asio::awaitable<Result<T>> blocking(F fn) {
  return async::spawn_blocking_result<T>(std::move(fn), "blocking task failed");
}

// A new directory in the system temporary directory, owner-only.
Result<fs::path> make_temp_directory(std::string_view stem) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(Error::from_error_code(ec).context("find the temporary directory"));
  std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters inside `pattern` itself, so the string must be writable
  // and holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::io("create directory " + pattern, errno));
  return fs::path(pattern);
}

// Best effort: the error_code overload reports file system errors without throwing, which the
// destructors that call this rely on, and the result is dropped. A directory that is already gone
// counts as success, so removing twice does no harm.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Takes the path by value so that the coroutine frame owns it, and the task copies it again so
// that it can outlive the coroutine.
asio::awaitable<void> remove_tree_async(fs::path dir) {
  auto task = [dir]() -> Status {
    remove_tree(dir);
    return {};
  };
  (void)co_await blocking<void>(std::move(task));
}

// Removes a directory tree when destroyed, on the blocking pool of its
// executor's context: the removal job owns the path and removes it when it
// runs, or, when the pool drops it unrun (its context shutting down), when
// the job is destroyed.
class TreeRemoval {
 public:
  explicit TreeRemoval(fs::path dir) : dir_(std::move(dir)) {}
  // A plain path move leaves the source unspecified. The exchange makes it empty for certain, so
  // of all the objects the job passes through on its way to the pool only the last one deletes the
  // tree.
  TreeRemoval(TreeRemoval&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  TreeRemoval& operator=(TreeRemoval&&) = delete;
  ~TreeRemoval() {
    if (!dir_.empty()) remove_tree(dir_);
  }
  void operator()() {
    // Empties the path before removing, so the destructor that follows a completed run finds
    // nothing to do.
    if (!dir_.empty()) remove_tree(std::exchange(dir_, {}));
  }

 private:
  fs::path dir_;
};

// The temporary directory of one state read, until the read has removed it
// itself (dismiss). Destroyed before that, as when the reading coroutine is
// abandoned mid-restore, it hands the removal to the blocking pool.
class InspectionDirectory {
 public:
  InspectionDirectory(fs::path dir, asio::any_io_executor executor)
      : dir_(std::move(dir)), executor_(std::move(executor)) {}
  // A copy would schedule a second removal and could delete the directory while the first owner
  // still uses it. Declaring these also leaves the class without move operations.
  InspectionDirectory(const InspectionDirectory&) = delete;
  InspectionDirectory& operator=(const InspectionDirectory&) = delete;
  ~InspectionDirectory() {
    if (dir_.empty()) return;
    // A destructor cannot await, so the removal is spawned detached on the stored executor and
    // takes the path with it; nothing refers back to this object.
    asio::co_spawn(executor_, async::spawn_blocking(TreeRemoval(std::move(dir_))), asio::detached);
  }
  void dismiss() { dir_.clear(); }

 private:
  fs::path dir_;
  asio::any_io_executor executor_;
};

// Writes the chain into <dir>/recovery, rebuilds <dir>/actor.sqlite from it
// and deletes the recovery directory.
asio::awaitable<Status> rebuild(std::shared_ptr<DatabaseRestore> restorer, std::vector<TxfFile> files,
                                std::uint64_t txid, fs::path dir) {
  // On failure everything is left in `dir`, including a partly written recovery directory. Both
  // callers then delete `dir` as a whole.
  const fs::path recovery = dir / "recovery";
  CO_TRY_VOID(co_await write_files(recovery, std::move(files)));
  // The restorer reads the chain from disk, so every file has to be written before this starts,
  // and the recovery directory may go only after it has ended.
  CO_TRY_VOID(co_await restorer->restore(recovery, dir / "actor.sqlite", txid));
  auto task = [recovery]() -> Status {
    std::error_code ec;
    fs::remove_all(recovery, ec);
    if (ec) return fail(Error::from_error_code(ec).context("remove " + recovery.string()));
    return {};
  };
  co_return co_await blocking<void>(std::move(task));
}

// The files of level `level` in the window (committed, upper], sorted by
// range; at level 9 only the newest. Blocking. The directory's entries come
// from the replica index, which gives what reading the directory would: a
// name is taken when it parses as a TXF file name, which only a 37-byte
// ASCII name can (a name with bytes that are not UTF-8 never does, whether
// or not they are replaced first).
Result<std::vector<TxfFile>> window_files(const fs::path& replica, std::uint64_t committed, std::uint64_t upper,
                                          std::uint8_t level) {
  const fs::path dir = replica / "txf" / std::to_string(level);
  std::vector<internal::TxfEntry> entries = TRY(internal::txf_entries(dir, committed, upper));
  // commit_window walks the segments in one pass and needs ascending order, and the snapshot
  // choice below takes the last entry as the newest.
  std::sort(entries.begin(), entries.end(), [](const internal::TxfEntry& a, const internal::TxfEntry& b) {
    return std::pair(a.first, a.last) < std::pair(b.first, b.last);
  });
  // Snapshots start at TXID 1, so sorting by range puts the highest `last` at the end: of 1-4 and
  // 1-9, 1-9 stays. Dropping the others here saves reading and encoding files nobody will use.
  if (level == 9 && entries.size() > 1) entries.erase(entries.begin(), entries.end() - 1);
  std::vector<TxfFile> files;
  for (const internal::TxfEntry& entry : entries)
    files.push_back(TRY(read_txf_file(dir / entry.name, entry.first, entry.last, level)));
  return files;
}

// Removes level-0 files up to `txid` and snapshots below it. Blocking.
Status prune(const fs::path& replica, std::uint64_t txid) {
  // The two limits differ because the snapshot ending at `txid` is the base that must survive.
  // With txid 9, level-0 file 8-9 goes and 10-12 stays, while snapshot 1-6 goes and 1-9 stays.
  const pelto::walship::FileStore store(replica);
  for (const auto& key : TRY(store.list(0))) {
    if (key.max_txid <= txid) TRY(store.remove(key));
  }
  for (const auto& key : TRY(store.list(9))) {
    if (key.max_txid < txid) TRY(store.remove(key));
  }
  return {};
}

// Unregisters before deleting, so the replicator is told to let go of the database while its files
// still exist. The directory goes even if that fails. The shared pointer keeps the replicator
// alive until this detached coroutine ends.
asio::awaitable<void> drop_capture(std::shared_ptr<Replicator> replicator, fs::path dir) {
  (void)co_await replicator->unregister(dir / "actor.sqlite");
  co_await remove_tree_async(dir);
}

// "file:" URI of a path: the characters a URI gives meaning to are escaped.
std::string file_uri(const fs::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    // An unescaped "?" would start the URI's parameters, "#" would cut the path short, and "%41"
    // would be read as "A". The path "/tmp/a b?c" becomes "file:/tmp/a%20b%3Fc".
    if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
      uri += '%';
      append_hex(uri, c, HexCase::upper);
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

// The fields table must be what the capture created: an ordinary table
// whose name and value columns are stored, not computed. Views, virtual
// tables and generated columns would run customer-defined logic here.
Status check_fields_table(sys::SqliteConnection& db) {
  const Error refused("actor fields table is not an ordinary table", ErrorKind::invalid_data);
  constexpr std::string_view kReadSchema = "read the actor database schema";
  // SQLite matches table names without regard to case, so a table created as "__PELTO_FIELDS"
  // would also answer the later read and has to be found here.
  sys::SqliteStatement schema =
      TRY_CTX(db.prepare("SELECT type, sql FROM sqlite_schema WHERE name = '__pelto_fields' COLLATE NOCASE"),
              std::string(kReadSchema));
  bool found = false;
  for (;;) {
    if (!TRY_CTX(schema.step(), std::string(kReadSchema))) break;
    if (found) return fail(refused);
    found = true;
    const auto type = schema.text(0);
    const auto sql = schema.text(1);
    if (type != "table" || !sql) return fail(refused);
    // The schema lists a virtual table with type "table" too, so only its SQL text tells it apart.
    // The first 21 characters are enough for the prefix test, and substr accepts shorter text.
    std::string head(sql->substr(0, 21));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    if (head.starts_with("CREATE VIRTUAL")) return fail(refused);
  }
  // A missing table is reported by the read itself.
  if (!found) return {};
  constexpr std::string_view kReadTable = "read the actor fields table";
  sys::SqliteStatement columns =
      TRY_CTX(db.prepare("SELECT name, hidden FROM pragma_table_xinfo('__pelto_fields')"), std::string(kReadTable));
  int stored = 0;
  for (;;) {
    if (!TRY_CTX(columns.step(), std::string(kReadTable))) break;
    const auto name = columns.text(0);
    // Other columns are ignored, since the read never selects them. The comparison is
    // case-sensitive, so a column called "Name" is not counted and the table is refused below.
    if (name != "name" && name != "value") continue;
    if (columns.column_int64(1) != 0) return fail(refused);
    ++stored;
  }
  if (stored != 2) return fail(refused);
  return {};
}

}  // namespace

// ---- Records ---------------------------------------------------------------------

Status TxfFile::validate() const {
  if (level != 0 && level != 9) return fail("invalid TXF level", ErrorKind::invalid_input);
  if (first == 0 || last < first) return fail("invalid TXF transaction range", ErrorKind::invalid_input);
  // A snapshot stands for the whole database up to `last`, so its range has to begin at the first
  // transaction.
  if (level == 9 && first != 1) return fail("invalid TXF snapshot", ErrorKind::invalid_input);
  // Decodes the complete text only to check it and count the bytes. The sink is emptied after each
  // slice, which bounds the memory used and leaves just the tail from finish() for the final
  // addition.
  json::Base64Decoder decoder(json::kBase64Standard);
  std::string sink;
  std::uint64_t count = 0;
  std::string_view text = data.view();
  while (!text.empty()) {
    const std::string_view chunk = text.substr(0, kReadChunk);
    text.remove_prefix(chunk.size());
    TRY(decoder.update(chunk, sink));
    count += sink.size();
    sink.clear();
  }
  TRY(decoder.finish(sink));
  count += sink.size();
  if (count == 0) return fail("empty TXF file", ErrorKind::invalid_data);
  return {};
}

fs::path TxfFile::path(const fs::path& root) const {
  return root / "txf" / std::to_string(level) / txf_file_name(first, last);
}

bool read_json(json::Decoder& d, TxfFile& out) { return txf_file_json().read(d, out); }
void write_json(json::Writer& w, const TxfFile& file) { txf_file_json().write(w, file); }

bool read_json(json::Decoder& d, SqliteState& out) { return sqlite_state_json().read(d, out); }
void write_json(json::Writer& w, const SqliteState& state) { sqlite_state_json().write(w, state); }

std::string txf_file_name(std::uint64_t first, std::uint64_t last) {
  char buffer[64];
  // Fixed width makes names sort in transaction order and always gives 16 + 1 + 16 + 4 = 37
  // characters, the length range() insists on. The range 1 to 26 gives
  // "0000000000000001-000000000000001a.txf".
  std::snprintf(buffer, sizeof buffer, "%016llx-%016llx.txf", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(last));
  return buffer;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> range(std::string_view name) {
  // The first "-" must sit at index 16, directly after the first number. A later one falls inside
  // the second number and is left to the hexadecimal parser.
  if (name.size() != 37 || !name.ends_with(".txf") || name.find('-') != 16) return std::nullopt;
  const auto first = parse_hex_u64(name.substr(0, 16));
  const auto last = parse_hex_u64(name.substr(17, 16));
  if (!first || !last || *first == 0 || *first > *last) return std::nullopt;
  return std::pair(*first, *last);
}

// Takes `first`, `last` and `level` on the caller's word and does not compare them with the file.
// An empty file is read without complaint too; it is validate() that refuses it.
Result<TxfFile> read_txf_file(const fs::path& path, std::uint64_t first, std::uint64_t last, std::uint8_t level) {
  const sys::UniqueFd in = TRY(sys::open_read(path));
  json::Base64Encoder encoder(json::kBase64Standard);
  payload::Spool spool;
  const auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);  // filled before it is read
  std::string text;
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.get(), kReadChunk);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(Error::io("read " + path.string(), errno));
    }
    if (n == 0) break;
    text.clear();
    // The encoder has to persist across reads: a full one of 65536 bytes is 21845 groups of three
    // plus one byte, which waits for the next. A fresh encoder for each read would put padding in
    // the middle of the text.
    encoder.update(std::string_view(chunk.get(), static_cast<std::size_t>(n)), text);
    TRY(spool.write(std::string_view(text)));
  }
  text.clear();
  encoder.finish(text);
  TRY(spool.write(std::string_view(text)));
  TxfFile file{level, first, last, TRY(std::move(spool).finish())};
  return file;
}

Status write_files_blocking(const fs::path& root, const std::vector<TxfFile>& files) {
  for (const TxfFile& file : files) TRY(write_file(root, file));
  return {};
}

asio::awaitable<Status> write_files(fs::path root, std::vector<TxfFile> files) {
  // Each write is awaited before the next is started, so files reach the disk in chain order and
  // the first failure ends the loop.
  for (TxfFile& file : files) {
    // The blocking task owns copies: it runs to its end even if nobody waits.
    auto task = [root, file] { return write_file(root, file); };
    Status written = co_await blocking<void>(std::move(task));
    if (!written) co_return written;
  }
  co_return Status{};
}

// ---- Capture ---------------------------------------------------------------------

Status prepare_database(const fs::path& database) {
  sys::SqliteConnection db = TRY_CTX(sys::SqliteConnection::open(database.string(), kOpenFlags),
                                     "open " + database.string());
  (void)db.set_busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs));  // cannot fail on an open connection
  // WAL mode is stored in the database file, but the checkpoint setting belongs to this connection
  // alone, so any other connection has to choose its own. IF NOT EXISTS in the table statement
  // lets the same batch run on a restored database without touching its rows.
  const std::string batch = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;\n                " +
                            std::string(kFieldsTableSql);
  TRY_CTX(db.exec(batch.c_str()), "prepare actor SQLite database");
  constexpr std::string_view kCheck = "check actor SQLite database";
  sys::SqliteStatement check = TRY_CTX(db.prepare("PRAGMA quick_check"), std::string(kCheck));
  const bool row = TRY_CTX(check.step(), std::string(kCheck));
  // A sound database answers with a single "ok" row; otherwise the rows describe problems, so the
  // first row decides.
  if (!row || check.text(0) != "ok") return fail("invalid actor SQLite database", ErrorKind::invalid_data);
  return {};
}

SqliteCapture::SqliteCapture(SqliteCapture&& other) noexcept
    : replicator_(std::move(other.replicator_)),
      txid_(other.txid_),
      committed_(other.committed_),
      dir_(std::exchange(other.dir_, {})) {}

SqliteCapture& SqliteCapture::operator=(SqliteCapture&& other) noexcept {
  if (this != &other) {
    // Releases the directory held so far before taking over the other one. Without the
    // self-assignment test this would delete the very directory being assigned.
    drop();
    replicator_ = std::move(other.replicator_);
    txid_ = other.txid_;
    committed_ = other.committed_;
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

SqliteCapture::~SqliteCapture() { drop(); }

void SqliteCapture::drop() {
  // An empty path means moved from or already dropped, so ownership ends exactly once.
  if (dir_.empty()) return;
  fs::path dir = std::exchange(dir_, {});
  async::Runtime* runtime = async::Runtime::current();
  // Unregistering is a coroutine and needs a runtime to run on. Without one, or without a
  // replicator, only the directory can be removed.
  if (runtime == nullptr || replicator_ == nullptr) {
    remove_tree(dir);
    return;
  }
  // The coroutine receives its own replicator pointer and path and never touches `this`, which may
  // be destroyed before it runs.
  asio::co_spawn(runtime->executor(), drop_capture(replicator_, std::move(dir)), asio::detached);
}

fs::path SqliteCapture::replica() const { return dir_ / "replica"; }
fs::path SqliteCapture::database() const { return dir_ / "actor.sqlite"; }

// The path ends up in a JSON string, so bytes that are not valid UTF-8 are replaced; such a path
// would no longer name the real file.
SqliteState SqliteCapture::state() const { return {txid_, lossy_utf8(database().string())}; }

asio::awaitable<Result<SqliteCapture>> SqliteCapture::start(std::shared_ptr<Replicator> replicator, fs::path dir) {
  SqliteCapture capture(replicator, std::move(dir));  // from here on a failure drops it
  const fs::path database = capture.database();
  // The order matters: the file must exist in WAL mode with its fields table before it is
  // registered, and must be registered before it can be synced.
  auto prepare = [database] { return prepare_database(database); };
  CO_TRY_VOID(co_await blocking<void>(std::move(prepare)));
  const fs::path replica = capture.replica();
  CO_TRY_VOID(co_await replicator->register_database(database, replica));
  CO_TRY(const std::uint64_t txid, co_await replicator->sync(database));
  if (txid == 0) co_return fail("Walship did not capture the actor database");
  // `committed_` stays 0 even after a restore, because the replica is new. If this sync gives 1
  // and the first commit reports 3, that commit covers (0, 3] and so hands out a chain that is
  // complete from TXID 1.
  capture.txid_ = txid;
  co_return std::move(capture);
}

asio::awaitable<Result<SqliteCapture>> SqliteCapture::open(std::shared_ptr<Replicator> replicator) {
  auto make = [] { return make_temp_directory("ostrel-actor"); };
  CO_TRY(fs::path dir, co_await blocking<fs::path>(std::move(make)));
  co_return co_await start(std::move(replicator), std::move(dir));
}

asio::awaitable<Result<SqliteCapture>> SqliteCapture::restore(std::shared_ptr<Replicator> replicator,
                                                              std::vector<TxfFile> files, std::uint64_t txid) {
  auto make = [] { return make_temp_directory("ostrel-actor"); };
  CO_TRY(fs::path dir, co_await blocking<fs::path>(std::move(make)));
  Status rebuilt = co_await rebuild(replicator, std::move(files), txid, dir);
  if (!rebuilt) {
    // No SqliteCapture owns the directory yet, so a failed rebuild has to delete it here. Once
    // start() is called, its capture does the cleaning up.
    co_await remove_tree_async(dir);
    co_return std::unexpected(std::move(rebuilt).error());
  }
  co_return co_await start(std::move(replicator), std::move(dir));
}

namespace {

// The files of a commit's window, as SqliteCapture::commit hands them out,
// with the replica pruned below a snapshot base. Blocking: the listings, the
// reads and the prune run one after another on the calling thread.
Result<std::vector<TxfFile>> commit_window(const fs::path& replica, std::uint64_t committed, std::uint64_t tx) {
  std::vector<TxfFile> snapshots = TRY(window_files(replica, committed, tx, 9));
  std::vector<TxfFile> result;
  // The first TXID the next file has to carry. With committed 3, tx 8, snapshot 1-6 and segments
  // 4-4, 5-6 and 7-8, it starts at 4 and the snapshot moves it to 7. The first two segments are
  // skipped, 7-8 fits, and it ends at 9, which is tx + 1.
  std::uint64_t expected = committed + 1;
  std::optional<std::uint64_t> base;
  if (!snapshots.empty()) {
    base = snapshots.back().last;
    expected = *base + 1;
    result.push_back(std::move(snapshots.back()));
  }
  std::vector<TxfFile> segments = TRY(window_files(replica, committed, tx, 0));
  for (TxfFile& segment : segments) {
    if (segment.last < expected) continue;
    // Catches overlaps as well as holes: after a snapshot ending at 6, a segment 5-7 is not
    // skipped, since it reaches 7, yet it does not start there.
    if (segment.first != expected) return fail("Walship capture has a transaction gap", ErrorKind::invalid_data);
    if (segment.last == kMaxTxid) return fail("Walship transaction overflow", ErrorKind::invalid_data);
    expected = segment.last + 1;
    result.push_back(std::move(segment));
  }
  if (tx == kMaxTxid) return fail("Walship transaction overflow", ErrorKind::invalid_data);
  // The chain is sound but stops short of `tx`: ending at 7 when tx is 8 leaves 8 here instead of
  // 9. When tx equals `committed`, both sides are already equal and the empty result is a success.
  if (expected != tx + 1) return fail("Walship has not replicated the actor commit", ErrorKind::conflict);
  // Comes last because it deletes files: the chain is verified and its contents are already read.
  // What goes is covered by the base, which stays, so the same window can still be built if a
  // removal fails.
  if (base) TRY(prune(replica, *base));
  return result;
}

}  // namespace

asio::awaitable<Result<std::vector<TxfFile>>> SqliteCapture::commit(SqliteState state) {
  const std::uint64_t tx = state.txid;
  // An equal TXID is allowed and means nothing new was written. Only `txid` is used from the
  // state, and no sync is requested here, so the replica must already hold the files.
  if (tx < txid_) co_return fail("SQLite transaction went backwards", ErrorKind::conflict);
  // One task on the blocking pool for the whole window: the listings, the
  // reads and the prune need no hop back in between.
  auto window = [replica = this->replica(), committed = committed_, tx] { return commit_window(replica, committed, tx); };
  CO_TRY(std::vector<TxfFile> result, co_await blocking<std::vector<TxfFile>>(std::move(window)));
  // Both positions move only after the window was built, so after a failure the next call starts
  // from the same `committed_`.
  txid_ = tx;
  committed_ = tx;
  co_return result;
}

// ---- Fields ----------------------------------------------------------------------

namespace internal {

Result<sys::SqliteConnection> open_inspection_connection(const fs::path& database) {
  // "immutable=1" makes SQLite skip locking and change detection, which requires that nobody
  // writes the file while it is open. The caller here opens a freshly rebuilt copy in its own
  // temporary directory.
  const std::string uri = file_uri(database) + "?immutable=1";
  sys::SqliteConnection db =
      TRY_CTX(sys::SqliteConnection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI), "open " + database.string());
  (void)db.set_busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs));  // cannot fail on an open connection
  // Set before any statement reads the schema, which comes from the stored state. Defensive mode
  // blocks SQL that could corrupt the file, and an untrusted schema may not call functions with
  // side effects. If one setting fails, no connection is returned.
  if (sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
      !db.exec("PRAGMA trusted_schema=OFF")) {
    return fail(Error(sqlite3_errmsg(db.handle()), ErrorKind::io).context("configure " + database.string()));
  }
  return db;
}

Result<nlohmann::json> read_fields(sys::SqliteConnection& db) {
  // Has to precede the SELECT, because stepping through a view or generated column would already
  // evaluate its expressions.
  TRY(check_fields_table(db));
  sys::SqliteStatement rows =
      TRY_CTX(db.prepare("SELECT name, value FROM __pelto_fields ORDER BY name"), "read actor fields");
  nlohmann::json fields = nlohmann::json::object();
  for (;;) {
    if (!TRY_CTX(rows.step(), "read actor fields")) break;
    const auto name = rows.text(0);
    const auto value = rows.text(1);
    // The table definition does not rule this out: SQLite allows NULL in a TEXT primary key, and a
    // blob stays a blob in a TEXT column.
    if (!name) return fail("actor field name is not text", ErrorKind::invalid_data);
    if (!value) return fail("actor field " + std::string(*name) + " is not text", ErrorKind::invalid_data);
    fields[std::string(*name)] = TRY_CTX(json::read<json::Value>(*value), "read actor field " + std::string(*name));
  }
  return fields;
}

}  // namespace internal

asio::awaitable<Result<nlohmann::json>> read_state(std::shared_ptr<DatabaseRestore> restorer,
                                                   std::vector<TxfFile> files, std::uint64_t txid) {
  auto make = [] { return make_temp_directory("ostrel-fields"); };
  CO_TRY(fs::path dir, co_await blocking<fs::path>(std::move(make)));
  // Removes the directory when this coroutine is abandoned before it could.
  InspectionDirectory owned(dir, co_await asio::this_coro::executor);
  Status rebuilt = co_await rebuild(std::move(restorer), std::move(files), txid, dir);
  if (!rebuilt) {
    co_await remove_tree_async(dir);
    // Dismissed only after the removal has finished. If the coroutine is abandoned during that
    // wait, `owned` still schedules another removal, which tolerates a missing directory.
    owned.dismiss();
    co_return std::unexpected(std::move(rebuilt).error());
  }
  auto read = [dir]() -> Result<nlohmann::json> {
    // The inner lambda limits the connection's lifetime: it is closed on return, on success or
    // failure, before the tree under it is deleted. Doing both in one task means the directory
    // goes even if nobody waits for the result any more.
    Result<nlohmann::json> fields = [&]() -> Result<nlohmann::json> {
      sys::SqliteConnection db = TRY(internal::open_inspection_connection(dir / "actor.sqlite"));
      return internal::read_fields(db);
    }();
    remove_tree(dir);
    return fields;
  };
  Result<nlohmann::json> fields = co_await blocking<nlohmann::json>(std::move(read));
  owned.dismiss();
  co_return fields;
}

}  // namespace ostrel::walship
