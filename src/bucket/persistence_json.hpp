// JSON readers of the persistence and host storage records.
#pragma once

#include "bucket/persistence.hpp"
#include "json/reader.hpp"

namespace ostrel::bucket {

bool read_json(json::Decoder& d, RapidBucket& out);
bool read_json(json::Decoder& d, ArchiveBatchConfig& out);
bool read_json(json::Decoder& d, PersistenceConfig& out);
bool read_json(json::Decoder& d, StorageToken& out);
bool read_json(json::Decoder& d, BucketLocation& out);
bool read_json(json::Decoder& d, HostStorageConfig& out);

// A JSON string held as a Secret.
bool read_secret(json::Decoder& d, Secret& out);

}  // namespace ostrel::bucket
