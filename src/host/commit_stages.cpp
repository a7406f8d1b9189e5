/*
 * Turns the durations of one commit report into tracker stages, in fractional milliseconds.
 */
#include "host/commit_stages.hpp"

#include <chrono>

namespace ostrel::host {

namespace {

double stage_ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

void record_commit_report(request_tracking::RequestTracker& tracker,
                          const std::optional<actor::executor_connection::CommitReportTimes>& report) {
  using request_tracking::Stage;
  if (!report) return;
  const std::chrono::nanoseconds publication = report->publication.value_or(std::chrono::nanoseconds::zero());
  tracker.record_stage(Stage::commit_report, stage_ms(report->report));
  // The capture time includes the publication: a capture of 12 ms with 5 ms of publication records
  // 7 here and 5 below. Without a publication all 12 count here and no txf_publication stage is
  // recorded.
  tracker.record_stage(Stage::wal_capture, stage_ms(report->capture - publication));
  if (report->publication) tracker.record_stage(Stage::txf_publication, stage_ms(*report->publication));
}

}  // namespace ostrel::host
