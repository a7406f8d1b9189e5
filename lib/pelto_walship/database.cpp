/*
 * Turns committed frames of a SQLite log into numbered TXF segments and checkpoints the log around
 * those captures. sync, snapshot and checkpoint test the fence and the control tables, then go
 * through capture to write_segment, which scans the log, has copy_pages feed an encoder and
 * commits the file. Only after that commit do txid_ and position_ advance. The next capture
 * resumes at position_ or, when the log cannot be followed, copies the whole database under the
 * write lock. An operation whose outcome is unknown sets fenced_, which nothing clears, so going
 * on takes a new Database.
 */
#include "pelto_walship/database.hpp"

#include <algorithm>
#include <limits>

#include <sqlite3.h>
#include <sys/stat.h>

#include "pelto_txf/encode.hpp"
#include "pelto_walship/internal/database.hpp"
#include "pelto_walship/replica.hpp"

namespace pelto::walship {

namespace fs = std::filesystem;

using ostrel::sys::SqliteConnection;
using ostrel::sys::SqliteStatement;

namespace {

// SQLITE_OPEN_NOMUTEX leaves out SQLite's locking per connection, so two threads must not use one
// Database at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr std::uint32_t kDefaultMaxCheckpointFrames = 121359;
// Reading for a capture: the log's frames at once up to this span, the
// database file's pages in runs of this many.
constexpr std::uint64_t kCopyFramesBytes = 8ULL << 20;
constexpr std::uint32_t kCopyRunPages = 64;

Result<std::int64_t> checked_i64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return ostrel::fail("value out of range of a signed 64-bit integer", ostrel::ErrorKind::invalid_input);
  return static_cast<std::int64_t>(value);
}

Result<std::int64_t> wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return ostrel::fail("system clock is before the Unix epoch");
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Adds what a further capture step did to `total`.
void add_sync_step(SyncResult& total, const SyncResult& step) {
  // txid is left alone: sync and checkpoint set it from txid_ after their last step.
  total.wal_bytes += step.wal_bytes;
  total.captured = total.captured || step.captured;
  total.full = total.full || step.full;
  total.publication += step.publication;
}

// The encoder's output: the store's segment writer.
class SegmentSink final : public txf::Writer {
 public:
  explicit SegmentSink(SegmentWriter& inner) : inner_(inner) {}
  Status write(std::span<const std::uint8_t> bytes) override { return inner_.write(bytes); }

 private:
  SegmentWriter& inner_;
};

}  // namespace

std::string_view to_string(CheckpointMode mode) {
  switch (mode) {
    case CheckpointMode::passive: return "PASSIVE";
    case CheckpointMode::full: return "FULL";
    case CheckpointMode::restart: return "RESTART";
    case CheckpointMode::truncate: return "TRUNCATE";
  }
  return "PASSIVE";
}

// ---- free functions ----

namespace internal {

Result<SqliteConnection> open_connection(const fs::path& path, std::chrono::milliseconds busy_timeout) {
  SqliteConnection conn = TRY_CTX(SqliteConnection::open(path.string(), kOpenFlags),
                                  "open SQLite database " + path.string());
  TRY(conn.set_busy_timeout(busy_timeout));
  // An automatic checkpoint on these connections would move frames into the database file outside
  // run_checkpoint, so it is turned off.
  TRY(conn.exec("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=FULL"));
  return conn;
}

Status create_control_tables(SqliteConnection& conn) { return conn.exec(kControlTablesSql); }

Status ensure_wal(SqliteConnection& conn, const fs::path& wal) {
  struct stat st {};
  // A log shorter than its header, such as the empty file a TRUNCATE checkpoint leaves, has no
  // salts or page size to read. One small committed write makes SQLite start it again; the table
  // keeps a single row whose seq counts up.
  if (::stat(wal.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(kWalHeaderSize)) return {};
  SqliteStatement stmt = TRY(conn.prepare("INSERT INTO _walship_seq(id,seq) VALUES(1,1) ON CONFLICT(id) DO UPDATE SET seq=seq+1"));
  if (TRY(stmt.step())) return ostrel::fail("unexpected row from the WAL seeding statement");
  return {};
}

Status acquire_read_lock(SqliteConnection& conn) {
  // BEGIN alone takes no lock; the SELECT after it starts the read transaction. While that
  // transaction reads from the log, SQLite cannot restart the log over it.
  TRY(conn.exec("BEGIN"));
  auto count = conn.query_int64("SELECT count(*) FROM _walship_seq");
  if (!count) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(count).error());
  }
  return {};
}

}  // namespace internal

fs::path wal_path(const fs::path& database) {
  fs::path wal = database;
  wal += "-wal";
  return wal;
}


// ---- Database ----

struct Database::OpenWal {
  WalReader reader;
  bool restart = false;
  std::uint64_t start = kWalHeaderSize;
};

// The order matters: WAL mode, then the control tables and a log with a header, then the reader,
// whose lock selects from _walship_seq. txid_ continues from the newest stored segment, so after a
// max_txid of 41 the next file is 42. restart_pending_ is still true, so the first capture is a
// full copy.
Result<std::unique_ptr<Database>> Database::open(fs::path path, std::shared_ptr<const ReplicaStore> store,
                                                 DatabaseOptions options) {
  std::unique_ptr<Database> db(new Database());
  db->path_ = std::move(path);
  db->wal_path_ = wal_path(db->path_);
  db->options_ = options;
  db->store_ = std::move(store);
  // Any early return destroys `db`, which closes what was opened in order.
  db->writer_ = TRY(internal::open_connection(db->path_, options.busy_timeout));
  {
    SqliteStatement mode = TRY(db->writer_.prepare("PRAGMA journal_mode=WAL"));
    if (!TRY(mode.step()) || mode.column_text(0) != "wal") return ostrel::fail("SQLite did not enable WAL");
  }
  TRY(internal::create_control_tables(db->writer_));
  TRY(internal::ensure_wal(db->writer_, db->wal_path_));
  db->reader_ = TRY(internal::open_connection(db->path_, options.busy_timeout));
  TRY(internal::acquire_read_lock(db->reader_));
  const std::int64_t page_size = TRY(db->writer_.query_int64("PRAGMA page_size"));
  if (page_size < 512 || page_size > 65536) return ostrel::fail("invalid SQLite page size");
  db->page_size_ = static_cast<std::uint32_t>(page_size);
  db->schema_version_ = TRY(db->writer_.query_int64("PRAGMA schema_version"));
  if (const auto latest = TRY(latest_segment(*db->store_))) {
    TRY(validate_segment(*db->store_, *latest));
    db->txid_ = latest->max_txid;
  }
  db->db_file_ = TRY(ostrel::sys::open_read(db->path_));
  // The log exists now (ensure_wal) and keeps its inode while the capture's
  // connections are open: SQLite deletes it only when its last connection
  // closes. One descriptor serves every capture.
  db->wal_file_ = TRY(ostrel::sys::open_read(db->wal_path_));
  db->last_checkpoint_ = std::chrono::steady_clock::now();
  return db;
}

Database::~Database() { release(); }

void Database::release() {
  // Both connections first: closing the file descriptor drops the process's
  // POSIX locks on the database file, which SQLite relies on while open.
  writer_.close();
  reader_.close();
  wal_file_.reset();
  db_file_.reset();
  store_.reset();
}

Status Database::check_fenced() const {
  if (fenced_) return ostrel::fail(std::string(kFencedMessage), ostrel::ErrorKind::conflict);
  if (writer_.handle() == nullptr) return ostrel::fail("SQLite capture is closed");
  return {};
}

// Another process may have changed the schema, which moves schema_version; the control tables are
// then set up again. The version is read once more because that step can move it too.
Status Database::verify_control_tables() {
  const std::int64_t version = TRY(writer_.query_int64("PRAGMA schema_version"));
  if (version != schema_version_) {
    TRY(internal::create_control_tables(writer_));
    schema_version_ = TRY(writer_.query_int64("PRAGMA schema_version"));
  }
  return internal::ensure_wal(writer_, wal_path_);
}

Result<Database::OpenWal> Database::open_log() {
  WalReader reader = TRY(WalReader::open(wal_file_));
  if (reader.page_size() != page_size_) return ostrel::fail("WAL page size changed", ostrel::ErrorKind::invalid_data);
  return OpenWal{std::move(reader), true, kWalHeaderSize};
}

// Chooses between following the log and copying everything. With the same salts and a commit frame
// that resume_at accepts, reading goes on at end_offset. New salts after a complete checkpoint
// mean a new log that lost nothing, read from its header on. Otherwise a new reader is returned
// with restart set, which makes capture take a full copy.
Result<Database::OpenWal> Database::open_wal_reader() {
  OpenWal wal = TRY(open_log());
  if (!restart_pending_ && position_) {
    if (wal.reader.salt1() == position_->salt1 && wal.reader.salt2() == position_->salt2) {
      if (TRY(wal.reader.resume_at(position_->end_offset, position_->commit_frame))) {
        wal.restart = false;
        wal.start = position_->end_offset;
        return wal;
      }
    } else if (last_checkpoint_complete_) {
      // SQLite restarted the log after everything was checkpointed and captured.
      wal.restart = false;
      return wal;
    }
  }
  return open_log();
}

// ROLLBACK gives up the write lock of BEGIN IMMEDIATE. If it fails, the lock's state is unknown
// and the capture is fenced.
Status Database::rollback_writer() {
  auto rolled_back = writer_.exec("ROLLBACK");
  if (!rolled_back) fenced_ = true;
  return rolled_back;
}

Result<Database::Capture> Database::capture(std::uint64_t byte_limit, std::uint8_t level) {
  OpenWal wal = TRY(open_wal_reader());
  if (level == 0 && !wal.restart) return write_segment(wal, false, wal.start, byte_limit, 0);
  TRY(writer_.exec("BEGIN IMMEDIATE"));
  Result<Capture> result = [&]() -> Result<Capture> {
    // The log is opened again under the lock: frames may have been added since the first look, and
    // other connections can add none until the rollback.
    OpenWal full = TRY(open_log());
    return write_segment(full, true, kWalHeaderSize, 0, level);
  }();
  auto rolled_back = rollback_writer();
  if (!result) return result;
  if (!rolled_back) return std::unexpected(std::move(rolled_back).error());
  return result;
}

Result<Database::Capture> Database::write_segment(OpenWal& wal, bool full, std::uint64_t start,
                                                  std::uint64_t byte_limit, std::uint8_t level) {
  WalScan scan = TRY(wal.reader.read_transactions(byte_limit));
  // An end_offset of 0 means no committed transaction was found. An incremental capture then
  // writes no file and uses no number; a full one goes on with the database file.
  if (scan.end_offset == 0 && !full) return Capture{SyncResult{txid_, 0, false, false}, false};
  std::uint32_t db_size = scan.page_count;
  if (db_size == 0) {
    const std::uint64_t pages = TRY(db_file_.size()) / page_size_;
    if (pages > std::numeric_limits<std::uint32_t>::max())
      return ostrel::fail("database size out of range", ostrel::ErrorKind::invalid_data);
    db_size = static_cast<std::uint32_t>(pages);
  }
  if (txid_ == std::numeric_limits<std::uint64_t>::max()) return ostrel::fail("transaction overflow");
  const std::uint64_t new_txid = txid_ + 1;
  // Pages of 4096 bytes make frames of 4120, so a scan from 32 to 8272 captured 8240 bytes, or two
  // frames. A full capture without frames ends at 0, below start, and counts 0.
  const std::uint64_t captured_bytes = scan.end_offset >= start ? scan.end_offset - start : 0;

  txf::Header header;
  header.flags = txf::kNoChecksumFlag;
  header.page_size = page_size_;
  header.commit = db_size;
  // A snapshot reaches back to transaction 1 and takes a new number: with txid_ at 5 it is stored
  // as 1 to 6, a level-0 file as 6 to 6.
  header.min_txid = level == 9 ? 1 : new_txid;
  header.max_txid = new_txid;
  header.timestamp = TRY(wall_clock_ms());
  header.wal_offset = TRY(checked_i64(start));
  header.wal_size = TRY(checked_i64(captured_bytes));
  header.wal_salt1 = wal.reader.salt1();
  header.wal_salt2 = wal.reader.salt2();

  std::unique_ptr<SegmentWriter> writer = TRY(store_->create(SegmentKey{level, header.min_txid, header.max_txid}));
  {
    SegmentSink sink(*writer);
    txf::Encoder encoder = TRY(txf::Encoder::create(sink, header));
    TRY(copy_pages(scan, full, db_size, encoder));
    TRY(encoder.finish(0));
  }
  // A write failure of the buffered file is a plain error, as it was before
  // the commit: only the commit's own failure fences.
  const auto publishing = std::chrono::steady_clock::now();
  TRY(writer->flush());
  if (auto committed = writer->commit(); !committed) {
    // Whether the file was published cannot be told: refuse to go on.
    fenced_ = true;
    return std::unexpected(std::move(committed).error());
  }
  const auto published = std::chrono::steady_clock::now() - publishing;

  // A failure before the commit leaves txid_ and position_ unchanged, so the next try covers the
  // same frames under the same number.
  txid_ = new_txid;
  restart_pending_ = false;
  // The frames just captured may not be in the database file yet, so new salts must not pass for a
  // harmless restart until another checkpoint completes.
  last_checkpoint_complete_ = false;
  captured_since_checkpoint_ = true;
  if (scan.end_offset > kWalHeaderSize) {
    position_ = Position{std::move(scan.commit_frame), scan.end_offset, wal.reader.salt1(), wal.reader.salt2(), db_size};
  } else {
    position_.reset();
  }
  return Capture{SyncResult{new_txid, captured_bytes, true, full, published}, scan.more};
}

// Writes pages in ascending order, merging the log with the database file. A full copy covers 1 to
// db_size. An incremental one takes the log's pages up to the previous size and then every page
// beyond it: grown from 10 to 12 pages with 3 and 11 in the log, it writes 3 and 11 from the log
// and 12 from the file.
Status Database::copy_pages(const WalScan& scan, bool full, std::uint32_t db_size,
                            txf::Encoder& encoder) {
  std::uint32_t first = 1;
  if (!full && position_) {
    first = position_->page_count == std::numeric_limits<std::uint32_t>::max() ? position_->page_count
                                                                                : position_->page_count + 1;
  }
  const std::uint32_t lock = txf::lock_page(page_size_);
  const std::uint64_t frame_size = std::uint64_t{page_size_} + kWalFrameHeaderSize;
  // The log's frames of this capture, read with one call when they span
  // little of it (frames are in the log's order, pages in page order).
  std::vector<std::uint8_t> frames;
  std::uint64_t frames_start = 0;
  if (!scan.pages.empty()) {
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
    for (const auto& [pgno, offset] : scan.pages) {
      lo = std::min(lo, offset);
      hi = std::max(hi, offset + frame_size);
    }
    // Frames of 4120 bytes at 32 and 8272 span 12360 bytes, the unneeded one between them
    // included. Above the limit `frames` stays empty and emit reads each page by itself.
    if (hi - lo <= kCopyFramesBytes) {
      frames.resize(hi - lo);
      const std::size_t n = TRY(wal_file_.read_at(lo, frames));
      if (n != frames.size()) return std::unexpected(txf::unexpected_eof());
      frames_start = lo;
    }
  }
  // Pages of the database file, read in runs (the buffer made at first use).
  std::vector<std::uint8_t> run;
  std::uint32_t run_first = 0, run_pages = 0;
  std::vector<std::uint8_t> page(page_size_);
  auto emit = [&](std::uint32_t pgno, std::optional<std::uint64_t> frame_offset) -> Status {
    if (pgno == lock) return {};
    if (frame_offset && !frames.empty()) {
      // Offsets count from the start of the log, so the buffer's own start is taken off: the frame
      // at 8272 in a buffer from 32 has its page at 8264, after the 24-byte frame header.
      const std::uint8_t* at = frames.data() + (*frame_offset - frames_start) + kWalFrameHeaderSize;
      return encoder.write_page(pgno, {at, page_size_});
    }
    if (frame_offset) {
      const std::size_t n = TRY(wal_file_.read_at(*frame_offset + kWalFrameHeaderSize, page));
      if (n != page.size()) return std::unexpected(txf::unexpected_eof());
      return encoder.write_page(pgno, page);
    }
    if (run_pages == 0 || pgno < run_first || pgno - run_first >= run_pages) {
      run_first = pgno;
      // The run is cut at the end of the database: page 70 of 100 loads 31 pages, and file pages
      // up to 100 then come from the buffer.
      run_pages = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyRunPages, std::uint64_t{db_size} - pgno + 1));
      if (run.size() < std::size_t{run_pages} * page_size_) run.resize(std::size_t{run_pages} * page_size_);
      const std::span<std::uint8_t> want(run.data(), std::size_t{run_pages} * page_size_);
      // Past the end of the file reads as zeros, as SQLite sees it.
      const std::size_t n = TRY(db_file_.read_at(std::uint64_t{pgno - 1} * page_size_, want));
      std::fill(want.begin() + static_cast<std::ptrdiff_t>(n), want.end(), std::uint8_t{0});
    }
    return encoder.write_page(pgno, {run.data() + std::size_t{pgno - run_first} * page_size_, page_size_});
  };
  auto it = scan.pages.begin();
  for (; it != scan.pages.end() && it->first < first; ++it) TRY(emit(it->first, it->second));
  // The counter has 64 bits because a 32-bit one would wrap at the largest db_size and never end
  // the loop.
  for (std::uint64_t pgno = first; pgno <= db_size; ++pgno) {
    std::optional<std::uint64_t> offset;
    if (it != scan.pages.end() && it->first == pgno) offset = (it++)->second;
    TRY(emit(static_cast<std::uint32_t>(pgno), offset));
  }
  return {};
}

Result<SyncResult> Database::sync() {
  TRY(check_fenced());
  TRY(verify_control_tables());
  SyncResult total{txid_, 0, false, false};
  auto combine = [&total](const SyncResult& r) { add_sync_step(total, r); };
  for (;;) {
    const Capture step = TRY(capture(options_.max_segment_bytes, 0));
    combine(step.result);
    if (!step.more) break;
  }
  if (captured_since_checkpoint_) {
    // Counts captured frames from the start of the log, not just the new ones: with 4096-byte
    // pages an end_offset of 4120032 gives 1000 frames, which meets the default minimum.
    const std::uint64_t frames =
        position_ ? (position_->end_offset - kWalHeaderSize) / (std::uint64_t{page_size_} + kWalFrameHeaderSize) : 0;
    const std::uint32_t max_frames =
        options_.max_checkpoint_frames == 0 ? kDefaultMaxCheckpointFrames : options_.max_checkpoint_frames;
    // At most one rule applies per sync, the most pressing first. At the maximum, a passive
    // checkpoint that left frames behind is followed by a truncating one, and a reader that blocks
    // it makes sync fail.
    if (frames >= max_frames) {
      combine(TRY(checkpoint(CheckpointMode::passive)));
      if (!last_checkpoint_complete_) combine(TRY(checkpoint(CheckpointMode::truncate)));
    } else if (options_.min_checkpoint_frames != 0 && frames >= options_.min_checkpoint_frames) {
      combine(TRY(checkpoint(CheckpointMode::passive)));
    } else if (options_.checkpoint_interval.count() != 0 &&
               std::chrono::steady_clock::now() - last_checkpoint_ >= options_.checkpoint_interval) {
      combine(TRY(checkpoint(CheckpointMode::passive)));
    }
  }
  total.txid = txid_;
  return total;
}

// Level 9 takes the locked full copy even when the log could be followed.
Result<SyncResult> Database::snapshot() {
  TRY(check_fenced());
  TRY(verify_control_tables());
  return TRY(capture(0, 9)).result;
}

Result<SyncResult> Database::checkpoint(CheckpointMode mode) {
  TRY(check_fenced());
  TRY(verify_control_tables());
  SyncResult total = TRY(capture(0, 0)).result;
  auto combine = [&total](const SyncResult& r) { add_sync_step(total, r); };
  if (mode != CheckpointMode::passive) {
    // Other processes can commit between the capture above and the checkpoint, and those frames
    // may leave the log unseen. Setting this first makes the next capture a full copy, even if the
    // checkpoint fails. These modes need the write lock themselves, so writer_ holds none here.
    restart_pending_ = true;
    const CheckpointResult done = TRY(run_checkpoint(mode));
    if (done.busy != 0) return ostrel::fail("checkpoint blocked by another SQLite reader", ostrel::ErrorKind::unavailable);
    TRY(internal::ensure_wal(writer_, wal_path_));
    combine(TRY(capture(0, 0)).result);
  } else {
    // With the write lock held, no other process can commit between the last capture and the
    // checkpoint. A passive checkpoint does not need that lock, so reader_ can run it meanwhile.
    TRY(writer_.exec("BEGIN IMMEDIATE"));
    Status steps = [&]() -> Status {
      OpenWal wal = TRY(open_wal_reader());
      combine(TRY(write_segment(wal, wal.restart, wal.start, 0, 0)).result);
      const CheckpointResult done = TRY(run_checkpoint(CheckpointMode::passive));
      // 1200 of 1200 frames copied is complete; 900 of 1200, with a reader still on older data, is
      // not. SQLite reports -1 when there is no log to checkpoint.
      last_checkpoint_complete_ = done.log_frames >= 0 && done.log_frames == done.checkpointed;
      return {};
    }();
    auto rolled_back = rollback_writer();
    if (!steps) return std::unexpected(std::move(steps).error());
    if (!rolled_back) return std::unexpected(std::move(rolled_back).error());
  }
  // A failed checkpoint returns before this, so the timer and the flag stay as they were and a
  // later sync can try again.
  last_checkpoint_ = std::chrono::steady_clock::now();
  captured_since_checkpoint_ = false;
  total.txid = txid_;
  return total;
}

// SQLite refuses a checkpoint inside the connection's own transaction, so the read transaction is
// ended first and begun again whatever the outcome. Without it the log could restart before its
// frames are captured, hence the fence when it cannot be retaken.
Result<CheckpointResult> Database::run_checkpoint(CheckpointMode mode) {
  TRY(reader_.exec("ROLLBACK"));
  const std::string sql = "PRAGMA wal_checkpoint(" + std::string(to_string(mode)) + ")";
  Result<CheckpointResult> result = [&]() -> Result<CheckpointResult> {
    SqliteStatement stmt = TRY(reader_.prepare(sql.c_str()));
    if (!TRY(stmt.step())) return ostrel::fail("no row from " + sql);
    return CheckpointResult{stmt.column_int64(0), stmt.column_int64(1), stmt.column_int64(2)};
  }();
  if (auto locked = internal::acquire_read_lock(reader_); !locked) {
    fenced_ = true;
    return std::unexpected(std::move(locked).error());
  }
  return result;
}

// The sync result is kept across release(), so a failed last capture still reaches the caller.
Status Database::close() {
  auto synced = sync();
  release();
  if (!synced) return std::unexpected(std::move(synced).error());
  return {};
}

}  // namespace pelto::walship
