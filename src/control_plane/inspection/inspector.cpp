/*
 * Builds an ActorInspector and derives changed copies of it. create adds the default trace store
 * and timings to what its caller supplies. Each with_ method copies the inspector, replaces one
 * member and returns the copy, leaving the inspector it was called on as it was.
 */
#include "control_plane/inspection/inspector.hpp"

#include <utility>

#include "request_traces/persistence/sqlite/persistence.hpp"

namespace ostrel::control_plane::inspection {

ActorInspector ActorInspector::create(std::shared_ptr<placement::ActorInventoryReader> inventory,
                                      std::shared_ptr<bucket::runtime::ActorStateReader> state_reader,
                                      postgres::ChangeFeed changes) {
  // The braces fill the members in declaration order, so state_reader comes before inventory, the
  // reverse of the parameters.
  return ActorInspector{request_traces::persistence::sqlite::default_trace_store(), std::move(state_reader),
                        std::move(inventory), std::move(changes), ObserveTimings{}};
}

ActorInspector ActorInspector::with_traces(request_traces::TraceStore store) const {
  ActorInspector replaced = *this;
  replaced.traces = std::move(store);
  return replaced;
}

ActorInspector ActorInspector::with_timings(ObserveTimings timings) const {
  ActorInspector replaced = *this;
  replaced.timings = timings;
  return replaced;
}

}  // namespace ostrel::control_plane::inspection
