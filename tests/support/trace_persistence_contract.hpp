// What every TracePersistence guarantees, as a parameterized suite: a store's
// test program compiles trace_persistence_contract.cpp and instantiates
//   INSTANTIATE_TEST_SUITE_P(Sqlite, TracePersistenceContract,
//                            ::testing::Values(TracePersistenceHarness{"Sqlite", make}));
// `make` returns a fresh persistence holding no events (not yet
// initialized; the suite initializes it). The suite only relies on the
// interface's guarantees: positions rise within a project, but their values
// and whether projects share them are the store's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request_traces/persistence/persistence.hpp"
#include "support/run_task.hpp"

namespace ostrel::testing {

struct TracePersistenceHarness {
  std::string name;
  std::function<std::shared_ptr<request_traces::persistence::TracePersistence>()> make;
};

inline std::string harness_name(const ::testing::TestParamInfo<TracePersistenceHarness>& info) {
  return info.param.name;
}

// The fields of one stored event that the queries look at.
struct TraceSpec {
  std::string project = "p";
  std::string event_id;
  std::string actor_name = "Counter";
  std::string actor_id = "a1";
  std::uint64_t started_at_ms = 1000;
  request_traces::RequestOutcome outcome = request_traces::RequestOutcome::completed;
  double duration_ms = 1;
  std::optional<double> queue_wait_ms;
  request_traces::RequestKind kind = request_traces::RequestKind::method;
  std::string operation = "increment";
  std::optional<std::string> connection_id;
  std::string request_id = "r";
  std::string host_id = "h1";
  std::optional<nlohmann::json> metadata;
};

request_traces::TraceEvent trace_event(const TraceSpec& spec);

class TracePersistenceContract : public ::testing::TestWithParam<TracePersistenceHarness> {
 protected:
  void SetUp() override;

  Status append(std::vector<request_traces::TraceEvent> events);
  request_traces::persistence::cursor::TracePage replay(const std::string& project,
                                                        std::optional<std::string> cursor, std::uint64_t limit = 500);
  request_traces::persistence::cursor::TracePage history(const std::string& project,
                                                         request_traces::history::HistoryQuery query);

  TaskRunner runner;
  std::shared_ptr<request_traces::persistence::TracePersistence> persistence;
};

}  // namespace ostrel::testing
