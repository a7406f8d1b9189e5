/*
 * Answers the three actor pages by the same path: the front checks the request, a reader is
 * awaited under the read deadline, and the outcome becomes a 503, a 500 or a JSON page. The state
 * and actors pages also join in the published contract, for the socket schema and for class names
 * the reader did not list. The handlers are coroutines that take their arguments by value, so
 * state and request stay alive in the coroutine frame across each suspension.
 */
#include "control_plane/inspection/actor_pages.hpp"

#include <map>
#include <utility>

#include "async/timeout.hpp"
#include "control_plane/inspection.hpp"
#include "control_plane/inspection/front.hpp"
#include "control_plane/public_api.hpp"
#include "json/value.hpp"

namespace ostrel::control_plane::inspection {

namespace {

using public_api::ApiError;

// A read's own outcome, kept apart from the deadline's.
template <class T>
struct Outcome {
  // Wrapping keeps two failures apart: with_timeout reports its own error in the outer Result,
  // while an error of the read travels inside as an ordinary value.
  Result<T> result;
};

template <class T>
http::awaitable<Outcome<T>> outcome_of(http::awaitable<Result<T>> read) {
  // Named first: g++ 12 mishandles non-trivial temporaries around co_await.
  Result<T> result = co_await std::move(read);
  co_return Outcome<T>{std::move(result)};
}

// The read's result, or nothing when `deadline` passed first (the read is
// then cancelled).
template <class T>
http::awaitable<std::optional<Result<T>>> within(std::chrono::steady_clock::duration deadline,
                                                 http::awaitable<Result<T>> read) {
  Result<Outcome<T>> finished = co_await async::with_timeout(deadline, outcome_of(std::move(read)));
  // An outer error is taken as the deadline having passed; a failed read does not come this way,
  // as it sits inside a finished Outcome.
  if (!finished) co_return std::nullopt;
  co_return std::move(finished->result);
}

http::Response unavailable(std::string_view message) {
  return ApiError(503, "unavailable", std::string(message)).response();
}

std::string_view status_name(placement::ActorStatus status) {
  switch (status) {
    case placement::ActorStatus::live:
      return "live";
    case placement::ActorStatus::dormant:
      return "dormant";
    case placement::ActorStatus::unknown:
      // Leaves the switch for the shared return, which also gives a value outside the enumerators
      // a name.
      break;
  }
  return "unknown";
}

}  // namespace

json::ExactValue socket_schema(const std::optional<contracts::PublishedContract>& contract,
                               std::string_view actor_name) {
  if (!contract) return nullptr;
  const json::ExactValue* actors = contract->contract.find("actors");
  if (!actors || !actors->is_array()) return nullptr;
  for (const json::ExactValue& actor : actors->as_array()) {
    const json::ExactValue* name = actor.find("actorName");
    // Malformed entries are skipped rather than failing the page, so one bad element does not hide
    // a good one after it.
    if (!name || !name->is_string() || name->as_string() != actor_name) continue;
    const json::ExactValue* socket = actor.find("socket");
    const json::ExactValue* schema = socket ? socket->find("schema") : nullptr;
    // The first entry with the name settles the answer: if it has no socket or schema the result
    // is null, and a later duplicate is not consulted.
    return schema ? *schema : json::ExactValue(nullptr);
  }
  return nullptr;
}

// Merges two sources through a map keyed by name, which both removes duplicates and sorts. If the
// reader lists "b" with 2 live and the contract declares "b" and "a", the result is "a" with zero
// counts, then "b" with its 2 live.
http::awaitable<Result<placement::ActorInventory>> read_inventory(InspectionState state, std::string project_id) {
  CO_TRY(placement::ActorInventory listed, co_await state.inspector.inventory->actor_inventory(project_id));
  std::map<std::string, placement::ActorClass> classes;
  for (placement::ActorClass& actor_class : listed.actors) {
    // The name is copied out first because the class it belongs to is moved in the next statement,
    // and the key must not be read from a moved-from object.
    std::string name = actor_class.actor_name;
    classes.insert_or_assign(std::move(name), std::move(actor_class));
  }
  CO_TRY(std::optional<contracts::PublishedContract> contract,
         co_await state.admin->deployment_contract(std::move(project_id)));
  if (contract) {
    const json::ExactValue* actors = contract->contract.find("actors");
    if (actors && actors->is_array()) {
      for (const json::ExactValue& actor : actors->as_array()) {
        const json::ExactValue* name = actor.find("actorName");
        if (!name || !name->is_string()) continue;
        // try_emplace leaves an existing entry alone, so the reader's counts and instances win
        // over the contract's bare name.
        classes.try_emplace(name->as_string(), placement::ActorClass{.actor_name = name->as_string()});
      }
    }
  }
  placement::ActorInventory inventory{.actors = {}, .connections_complete = listed.connections_complete};
  inventory.actors.reserve(classes.size());
  // Walking the map gives the classes in ascending name order, which the written page keeps.
  for (auto& [name, actor_class] : classes) inventory.actors.push_back(std::move(actor_class));
  co_return inventory;
}

void write_json(json::Writer& w, const placement::ActorInventory& inventory) {
  w.begin_object();
  w.key("actors");
  w.begin_array();
  for (const placement::ActorClass& actor_class : inventory.actors) {
    w.begin_object();
    w.key("actorName");
    w.string(actor_class.actor_name);
    w.key("live");
    w.u64(actor_class.live);
    w.key("dormant");
    w.u64(actor_class.dormant);
    w.key("unknown");
    w.u64(actor_class.unknown);
    w.key("instances");
    w.begin_array();
    for (const placement::ActorInstance& instance : actor_class.instances) {
      w.begin_object();
      w.key("actorId");
      w.string(instance.actor_id);
      w.key("status");
      w.string(status_name(instance.status));
      w.key("connections");
      w.begin_array();
      for (const placement::InventoryConnection& connection : instance.connections) {
        w.begin_object();
        w.key("id");
        w.string(connection.id);
        w.key("metadata");
        json::write_json(w, connection.metadata);
        w.end_object();
      }
      w.end_array();
      w.key("waiting");
      // Null and an empty array mean different things to the client: null when the instance has no
      // waiting list at all, [] when it has one with no entries.
      if (!instance.waiting) {
        w.null();
      } else {
        w.begin_array();
        for (const host_leases::WaitingOperation& waiting : *instance.waiting) {
          w.begin_object();
          w.key("id");
          w.string(waiting.id);
          w.key("operation");
          w.string(waiting.operation);
          // The member is left out when false, so its absence means the operation is not running
          // now.
          if (waiting.running) {
            w.key("running");
            w.boolean(true);
          }
          w.end_object();
        }
        w.end_array();
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("connectionsComplete");
  w.boolean(inventory.connections_complete);
  w.end_object();
}

std::string inventory_json(const placement::ActorInventory& inventory) {
  std::string out;
  json::Writer w(out);
  write_json(w, inventory);
  return out;
}

http::awaitable<http::Response> inspect_state(InspectionState state, http::Request request) {
  auto input = page_front<StateQuery>(request, read_state_query);
  if (!input) co_return std::move(input.error());
  Result<actor::ActorKey> key = input->query.actor(input->project_id);
  if (!key) co_return ApiError::invalid_request(key.error()).response();
  // Checked after the query, so a bad request gets its 400 even where no state reader is
  // configured.
  if (!state.inspector.state_reader) co_return ApiError::handler_missing("inspect_state").response();

  auto read = co_await within(state.inspector.timings.read_deadline,
                              state.inspector.state_reader->inspect_state(*key, input->query.version));
  // The result has layers, peeled in order: no value means the deadline passed, then an error
  // means the read failed, and only after both checks is **read valid.
  if (!read) co_return unavailable(kStateTimedOut);
  if (!*read) co_return ApiError::internal(read->error()).response();
  // This read starts after the bounded one has ended, so the read deadline does not cover it.
  auto contract = co_await state.admin->deployment_contract(input->project_id);
  if (!contract) co_return ApiError::internal(contract.error()).response();

  json::ExactValue body = json::ExactValue::object();
  body.set("schema", socket_schema(*contract, input->query.actor_name));
  json::ExactValue snapshot = nullptr;
  // An actor without an inspection result is not an error: the snapshot stays null and the page is
  // still answered with the schema.
  if (const auto& inspection = **read) {
    // Through the generic value, so every level is in byte order of names.
    Result<json::ExactValue> value = json::read_exact(bucket::runtime::to_json(*inspection));
    if (!value) co_return ApiError::internal(value.error()).response();
    snapshot = std::move(*value);
  }
  body.set("snapshot", std::move(snapshot));
  co_return page_reply(json::to_text(body));
}

http::awaitable<http::Response> state_history(InspectionState state, http::Request request) {
  auto input = page_front<StateQuery>(request, read_state_query);
  if (!input) co_return std::move(input.error());
  Result<actor::ActorKey> key = input->query.actor(input->project_id);
  if (!key) co_return ApiError::invalid_request(key.error()).response();
  if (!state.inspector.state_reader) co_return ApiError::handler_missing("state_history").response();

  // A given limit was already held to 1..100 when the key was built, so only the absent case needs
  // a value here.
  auto read = co_await within(state.inspector.timings.read_deadline,
                              state.inspector.state_reader->state_history(
                                  *key, input->query.before, input->query.limit.value_or(kDefaultStateHistoryLimit)));
  if (!read) co_return unavailable(kHistoryTimedOut);
  if (!*read) co_return ApiError::internal(read->error()).response();

  // Refers into `read`, which stays in the coroutine frame until the reply is built.
  const bucket::runtime::ActorStateHistory& history = **read;
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("records");
  w.begin_array();
  for (const bucket::runtime::StateRecord& record : history.records) bucket::runtime::write_json(w, record);
  w.end_array();
  w.key("nextBefore");
  if (history.next_before)
    w.u64(*history.next_before);
  else
    w.null();
  w.end_object();
  co_return page_reply(std::move(body));
}

http::awaitable<http::Response> list_actors(InspectionState state, http::Request request) {
  auto project = page_front(request);
  if (!project) co_return std::move(project.error());
  // One deadline covers the whole merge, the contract read included, since both happen inside
  // read_inventory.
  auto read = co_await within(state.inspector.timings.read_deadline, read_inventory(state, *project));
  if (!read) co_return unavailable(kInventoryTimedOut);
  if (!*read) co_return ApiError::internal(read->error()).response();
  co_return page_reply(inventory_json(**read));
}

}  // namespace ostrel::control_plane::inspection
