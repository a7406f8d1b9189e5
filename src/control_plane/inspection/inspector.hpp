// What the observe API reads: the trace store, the reader of actors'
// persisted state, the actor inventory and the inventory's change signal
// (ActorInspector), and the state every observe handler gets
// (InspectionState).
#pragma once

#include <chrono>
#include <memory>

#include "bucket/runtime/history.hpp"
#include "control_plane/admin_service.hpp"
#include "placement/placement.hpp"
#include "postgres/notifications/change_feed.hpp"
#include "request_traces/store.hpp"

namespace ostrel::control_plane::inspection {

// The waits of the observe pages and streams, on the runtime's monotonic
// time; tests move them.
struct ObserveTimings {
  // The bound of each state read, history read and inventory read.
  std::chrono::steady_clock::duration read_deadline = std::chrono::seconds(25);
  // How long an idle request stream waits before it reads again.
  std::chrono::steady_clock::duration request_poll = std::chrono::seconds(5);
  // How long the inventory stream waits before it reads again.
  std::chrono::steady_clock::duration inventory_poll = std::chrono::seconds(15);
  // The quiet time after which a stream sends a keep-alive comment.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
};

// Built once at start-up and never changed afterwards; copies share every
// member (each is a shared handle).
struct ActorInspector {
  // Request traces: history, analytics and replay through its persistence;
  // its change feed wakes the request stream.
  request_traces::TraceStore traces;
  // An actor's persisted state and state history, read from the bucket
  // without activating the actor.
  std::shared_ptr<bucket::runtime::ActorStateReader> state_reader;
  // The project's actors with their status, connections and waiting
  // operations.
  std::shared_ptr<placement::ActorInventoryReader> inventory;
  // Fires when the inventory may have changed.
  postgres::ChangeFeed changes;
  ObserveTimings timings;

  // An inspector whose trace store is the default in-memory one.
  static ActorInspector create(std::shared_ptr<placement::ActorInventoryReader> inventory,
                               std::shared_ptr<bucket::runtime::ActorStateReader> state_reader,
                               postgres::ChangeFeed changes);

  // The same inspector reading `store` instead; the previous store is
  // released with the old copy.
  ActorInspector with_traces(request_traces::TraceStore store) const;
  // The same inspector waiting by `timings`.
  ActorInspector with_timings(ObserveTimings timings) const;
};

// What every observe handler shares; copied per request.
struct InspectionState {
  std::shared_ptr<const admin::AdminService> admin;
  ActorInspector inspector;
};

}  // namespace ostrel::control_plane::inspection
