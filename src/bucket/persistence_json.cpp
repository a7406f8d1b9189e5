/*
 * Converts the persistence and host storage records between JSON and C++ values through tables
 * that pair JSON names with members. Each table is a function-local static, and the `read_json`
 * overloads near the end run the decoder against the table of their type. For the persistence
 * types `write_json` uses that same table, so both directions agree on the names. The whole-text
 * functions hand a string to `json::read` and name the type they want back.
 */
#include "bucket/persistence_json.hpp"

#include "json/record.hpp"

namespace ostrel::bucket {

// Decodes into a local string first, so `out` keeps its old value when the read fails. The storage
// token table uses this as the reader of `accessToken`.
bool read_secret(json::Decoder& d, Secret& out) {
  std::string value;
  if (!d.read_string(value)) return false;
  out = Secret(std::move(value));
  return true;
}

namespace {

// As in `read_secret`, a failed read returns before `out` is assigned. The path is taken as
// written; nothing here checks that the directory exists.
bool read_path(json::Decoder& d, std::filesystem::path& out) {
  std::string value;
  if (!d.read_string(value)) return false;
  out = std::move(value);
  return true;
}

const json::Record<RapidBucket>& rapid_bucket_record() {
  // Built on the first call and shared afterwards; C++ runs this initialisation once even when
  // several threads arrive together. The fields stand in the order of the array form [bucket,
  // zone], so keep the two in step.
  static const auto record =
      json::Record<RapidBucket>("RapidBucket").field("bucket", &RapidBucket::bucket).field("zone", &RapidBucket::zone);
  return record;
}

const json::Record<ArchiveBatchConfig>& archive_batch_record() {
  static const auto record = json::Record<ArchiveBatchConfig>("ArchiveBatchConfig")
                                 .field("bytes", &ArchiveBatchConfig::bytes)
                                 .field("interval_ms", &ArchiveBatchConfig::interval_ms);
  return record;
}

using PersistenceVariant = std::variant<LocalPersistence, RapidPersistence>;

// Works on the bare variant, so the `PersistenceConfig` overloads below pass `value` and not the
// struct. The local form has no members of its own; the rapid form brings a nested record in which
// only `archive_batch` may be absent.
const json::Tagged<PersistenceVariant>& persistence_reader() {
  static const auto reader =
      json::Tagged<PersistenceVariant>("PersistenceConfig")
          .unit<LocalPersistence>("local", "Local")
          .variant<RapidPersistence>("rapid", json::Record<RapidPersistence>("Rapid")
                                                  .field("buckets", &RapidPersistence::buckets)
                                                  .field("archive_bucket", &RapidPersistence::archive_bucket)
                                                  .optional("archive_batch", &RapidPersistence::archive_batch));
  return reader;
}

const json::Record<StorageToken>& storage_token_record() {
  static const auto record = json::Record<StorageToken>("StorageToken")
                                 .field("accessToken", &StorageToken::access_token, read_secret)
                                 .field("expiresAtMs", &StorageToken::expires_at_ms)
                                 .ignore_unknown();
  return record;
}

// The tag decides which alternative the variant will hold, and that alternative's record reads the
// other members. `ignore_unknown` is set on each record separately, so a new alternative has to
// ask for it itself.
const json::Tagged<BucketLocation>& bucket_location_reader() {
  static const auto reader =
      json::Tagged<BucketLocation>("BucketLocation")
          .variant<GcsLocation>("gcs", json::Record<GcsLocation>("Gcs")
                                           .field("bucket", &GcsLocation::bucket)
                                           .field("artifact_bucket", &GcsLocation::artifact_bucket)
                                           .ignore_unknown())
          .variant<FileLocation>("file", json::Record<FileLocation>("File")
                                             .field("directory", &FileLocation::directory, read_path)
                                             .ignore_unknown());
  return reader;
}

const json::Record<HostStorageConfig>& host_storage_record() {
  static const auto record = json::Record<HostStorageConfig>("HostStorageConfig")
                                 .field("bucket", &HostStorageConfig::bucket)
                                 .field("persistence", &HostStorageConfig::persistence)
                                 .field("region", &HostStorageConfig::region)
                                 .field("token", &HostStorageConfig::token)
                                 .ignore_unknown();
  return record;
}

}  // namespace

bool read_json(json::Decoder& d, RapidBucket& out) { return rapid_bucket_record().read(d, out); }
bool read_json(json::Decoder& d, ArchiveBatchConfig& out) { return archive_batch_record().read(d, out); }
bool read_json(json::Decoder& d, PersistenceConfig& out) { return persistence_reader().read(d, out.value); }

void write_json(json::Writer& w, const RapidBucket& value) { rapid_bucket_record().write(w, value); }
void write_json(json::Writer& w, const ArchiveBatchConfig& value) { archive_batch_record().write(w, value); }
void write_json(json::Writer& w, const PersistenceConfig& value) { persistence_reader().write(w, value.value); }

Result<PersistenceConfig> read_persistence_config(std::string_view text) { return json::read<PersistenceConfig>(text); }

Result<std::vector<RapidBucket>> read_rapid_buckets(std::string_view text) {
  return json::read<std::vector<RapidBucket>>(text);
}
bool read_json(json::Decoder& d, StorageToken& out) { return storage_token_record().read(d, out); }
bool read_json(json::Decoder& d, BucketLocation& out) { return bucket_location_reader().read(d, out); }
bool read_json(json::Decoder& d, HostStorageConfig& out) { return host_storage_record().read(d, out); }

}  // namespace ostrel::bucket
