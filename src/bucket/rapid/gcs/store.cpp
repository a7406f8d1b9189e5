// The append-log store over Cloud Storage: the standard bucket through the
// JSON API and the two zonal buckets through the gRPC zones, all over the
// process's shared clients.
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bucket/gcs.hpp"
#include "bucket/rapid/gcs/zone.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/rapid/sweep.hpp"
#include "walship/compaction.hpp"

namespace ostrel::bucket::rapid {

// Validates the configuration, assembles a LogStorage from it and hands that to build with the
// executor, cancellation token and actor key. Zones come from the configured buckets, while the
// archive and the snapshot store share one archive bucket. A failed check or bucket handle returns
// before any LogStorage exists.
Result<std::shared_ptr<RapidSnapshots>> RapidSnapshots::gcs(boost::asio::any_io_executor executor,
                                                            const PersistenceConfig& config,
                                                            const GcsClients& clients,
                                                            async::CancellationToken cancel,
                                                            std::optional<actor::ActorKey> actor) {
  TRY(config.validate());
  // Points into `config`, so it is valid only while that object lives; null when the variant holds
  // another kind of persistence.
  const auto* rapid = std::get_if<RapidPersistence>(&config.value);
  if (!rapid) return fail("append-log persistence configuration required", ErrorKind::invalid_input);

  std::shared_ptr<GcsBucket> archive = TRY(GcsBucket::with_clients(rapid->archive_bucket, clients));
  // A second handle on the same bucket, since each handle is moved to a different owner below.
  std::shared_ptr<GcsBucket> standard = TRY(GcsBucket::with_clients(rapid->archive_bucket, clients));
  std::vector<std::shared_ptr<LogZone>> zones;
  zones.reserve(rapid->buckets.size());
  // Keeps the configured order. Zones look up the process's gRPC channel at each call, not here.
  // Without permits in `clients`, each zone gets its own Semaphore(2), so two buckets allow four
  // reads at once.
  for (const RapidBucket& configured : rapid->buckets) zones.push_back(gcs::GcsZone::with_clients(configured.bucket, clients));

  auto log = std::make_shared<LogStorage>(LogStorageParts{
      .zones = std::move(zones),
      .bucket = std::move(archive),
      .standard = std::make_shared<standard::GcsSnapshots>(std::move(standard)),
      .compactor = std::make_shared<walship::InProcessCompactor>(),
      .batch_bytes = rapid->archive_batch.bytes,
      .batch_interval_ms = rapid->archive_batch.interval_ms,
  });
  // Every started stream runs the segment sweep's loop.
  return build(std::move(executor), std::move(log), std::move(cancel), std::move(actor), cleanup_loop);
}

}  // namespace ostrel::bucket::rapid
