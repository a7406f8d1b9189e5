// The stages of an invocation's commit path that its request tracker keeps
// beside the phases (request_tracking::StageTimes), from what the executor
// connection measured of the call's commit report.
#pragma once

#include <optional>

#include "actor/executor_connection/messages.hpp"
#include "request_tracking/tracker.hpp"

namespace ostrel::host {

// Records the report, its capture less the publication (the capture of the
// write-ahead log) and the publication of the TXF files; nothing without a
// report.
void record_commit_report(request_tracking::RequestTracker& tracker,
                          const std::optional<actor::executor_connection::CommitReportTimes>& report);

}  // namespace ostrel::host
