// JSON readers of the persistence and host storage records, and writers of
// the persistence records.
//
// Written forms are compact, every member always written:
//   {"type":"local"}
//   {"type":"rapid","buckets":[{"bucket":..,"zone":..},..],"archive_bucket":..,
//    "archive_batch":{"bytes":..,"interval_ms":..}}
// Read forms also take the array forms (["rapid", buckets, archive_bucket
// (, archive_batch)], [bucket, zone], [bytes, interval_ms]); "type" may stand
// anywhere; a missing "archive_batch" is the default archive batch.
#pragma once

#include <string_view>
#include <vector>

#include "bucket/persistence.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::bucket {

bool read_json(json::Decoder& d, RapidBucket& out);
bool read_json(json::Decoder& d, ArchiveBatchConfig& out);
bool read_json(json::Decoder& d, PersistenceConfig& out);
bool read_json(json::Decoder& d, StorageToken& out);
bool read_json(json::Decoder& d, BucketLocation& out);
bool read_json(json::Decoder& d, HostStorageConfig& out);

void write_json(json::Writer& w, const RapidBucket& value);
void write_json(json::Writer& w, const ArchiveBatchConfig& value);
void write_json(json::Writer& w, const PersistenceConfig& value);

// Whole JSON texts; errors end with " at line L column C".
Result<PersistenceConfig> read_persistence_config(std::string_view text);
// The bucket-list form (OSTREL_RAPID_BUCKETS): an array of RapidBucket, any
// length; validation limits the count.
Result<std::vector<RapidBucket>> read_rapid_buckets(std::string_view text);

// A JSON string held as a Secret.
bool read_secret(json::Decoder& d, Secret& out);

}  // namespace ostrel::bucket
