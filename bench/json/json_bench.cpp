// Record-reading throughput of the strict reader, beside nlohmann's own parse
// of the same text, measured in the same run; and the time to put a host's
// invocation reply in key order (json::sorted_dump) beside nlohmann's parse
// and dump of it.
//
//   json_bench [seconds per figure, default 0.5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace {

using namespace ostrel;

// Every member is a string, so each key costs the record reader three string reads. make_input
// writes exactly these three names, and this record, unlike the other two, does not call
// ignore_unknown. Keep the struct, its field list and make_input in step.
struct ActorKey {
  std::string project_id, actor_name, actor_id;
};
bool read_json(json::Decoder& d, ActorKey& out) {
  // A function-local static is built on the first call and reused afterwards. The check decode in
  // main comes before the timed loops, so building the field table is not charged to the record
  // figure.
  static const auto record = json::Record<ActorKey>("ActorKey")
                                 .field("project_id", &ActorKey::project_id)
                                 .field("actor_name", &ActorKey::actor_name)
                                 .field("actor_id", &ActorKey::actor_id);
  return record.read(d, out);
}

struct Trace {
  std::string request_id;
  ActorKey actor;
  // Needs 64 bits: make_input writes 1765000000000 plus the trace index, far above the 32-bit
  // limit of 4294967295.
  std::uint64_t started_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string outcome;
  // Holds whatever phase names the input carries; make_input writes three per trace.
  std::map<std::string, std::uint64_t> phases;
  // Left free-form because the args that make_input puts here mix an integer, a fraction, a
  // string, a null and a boolean.
  json::Value metadata;
};
bool read_json(json::Decoder& d, Trace& out) {
  static const auto record = json::Record<Trace>("RequestTrace")
                                 .field("request_id", &Trace::request_id)
                                 .field("actor", &Trace::actor)
                                 .field("started_at_ms", &Trace::started_at_ms)
                                 .field("duration_ms", &Trace::duration_ms)
                                 .field("outcome", &Trace::outcome)
                                 .field("phases", &Trace::phases)
                                 .field("metadata", &Trace::metadata)
                                 .ignore_unknown();
  return record.read(d, out);
}

struct RequestTraces {
  std::vector<Trace> traces;
  std::uint64_t dropped = 0;
};
// Has no payload, so the tag alone identifies it. make_input does not write this alternative; it
// is here so that the tag has a real choice to make.
struct InventoryChanged {};
using Command = std::variant<RequestTraces, InventoryChanged>;

// The reader picks the alternative from the tag string and then reads the rest with that
// alternative's record. The reference is to a static, so every timed decode shares one table.
const json::Tagged<Command>& command_json() {
  static const auto tagged = json::Tagged<Command>("ControlPlaneCommand")
                                 .variant<RequestTraces>("request_traces", json::Record<RequestTraces>("RequestTraces")
                                                                               .field("traces", &RequestTraces::traces)
                                                                               .field("dropped", &RequestTraces::dropped)
                                                                               .ignore_unknown())
                                 .unit<InventoryChanged>("inventory_changed", "InventoryChanged");
  return tagged;
}

// nlohmann's default object keeps its keys sorted, so the text comes out as "dropped", "traces",
// "type". The tag therefore arrives last, after the whole payload, and the tagged reader cannot
// know the alternative while it first passes over the traces.
std::string make_input(int traces) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < traces; ++i) {
    // Braced pairs that start with a string become an object, while the args list becomes an
    // array. The values vary with i: duration_ms runs from 12 to 18, and every fifth outcome is
    // "failed", so 16 traces give four failures, at 0, 5, 10 and 15.
    list.push_back({
        {"request_id", "req-" + std::to_string(i) + "-5f0c9a8e-1d2b-4c3a-9e8f-7a6b5c4d3e2f"},
        {"actor", {{"project_id", "project-1"}, {"actor_name", "counter"}, {"actor_id", "actor-" + std::to_string(i)}}},
        {"started_at_ms", 1765000000000ULL + static_cast<std::uint64_t>(i)},
        {"duration_ms", 12 + i % 7},
        {"outcome", i % 5 == 0 ? "failed" : "succeeded"},
        {"phases", {{"admission", 1}, {"execution", 9}, {"publication", 2}}},
        {"metadata", {{"method", "increment"}, {"args", {1, 2.5, "three", nullptr, true}}}},
    });
  }
  nlohmann::json command = {{"type", "request_traces"}, {"traces", list}, {"dropped", 0}};
  return command.dump();
}

// Calls run repeatedly until the time is used up and converts the bytes covered into a rate. For
// example, a text of 1 MiB run 104 times in 0.5 s gives 208 MiB/s.
template <class F>
double mib_per_second(const std::string& text, double seconds, F&& run) {
  using clock = std::chrono::steady_clock;
  std::size_t iterations = 0;
  auto start = clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  clock::time_point now;
  // Eight runs go between clock reads, which keeps the cost of the clock small for short texts.
  // Testing at the end guarantees one batch even when seconds is 0, so iterations is never zero.
  do {
    for (int i = 0; i < 8; ++i) run();
    iterations += 8;
    now = clock::now();
  } while (now < end);
  // Uses the time of the last clock read, not the requested end, so the overshoot of the final
  // batch is counted along with its iterations.
  double elapsed = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(text.size()) * static_cast<double>(iterations) / elapsed / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  std::printf("%-40s %12s %12s %12s %8s\n", "input", "record MiB/s", "value MiB/s", "nlohmann", "ratio");
  for (int traces : {1, 16, 64}) {
    std::string text = make_input(traces);
    // Volatile makes each addition observable, so the optimiser cannot discard the parse whose
    // size feeds it.
    volatile std::size_t sink = 0;
    // Check once that all three read the input.
    auto command = json::decode<Command>(text, command_json());
    // The error test comes first because std::get dereferences the result. The size test catches a
    // decode that succeeds but loses traces.
    if (!command || std::get<RequestTraces>(*command).traces.size() != static_cast<std::size_t>(traces)) {
      std::fprintf(stderr, "record reader failed: %s\n", command ? "wrong size" : command.error().text().c_str());
      return 1;
    }
    // The result is dereferenced unchecked, which relies on the same text having passed the check
    // above.
    double record = mib_per_second(text, seconds, [&] {
      auto c = json::decode<Command>(text, command_json());
      sink = sink + std::get<RequestTraces>(*c).traces.size();
    });
    double value = mib_per_second(text, seconds, [&] {
      auto v = json::decode<json::Value>(text, json::DefaultReader<json::Value>{});
      sink = sink + v->size();
    });
    double baseline = mib_per_second(text, seconds, [&] {
      auto v = nlohmann::json::parse(text);
      sink = sink + v.size();
    });
    char label[64];
    std::snprintf(label, sizeof label, "request_traces, %d traces (%zu bytes)", traces, text.size());
    // These are rates, so a ratio above 1 means the record reader is faster than nlohmann.
    std::printf("%-40s %12.1f %12.1f %12.1f %7.2fx\n", label, record, value, baseline, record / baseline);
  }
  std::printf("record: typed command through the tagged record reader (two stages);\n"
              "value: free-form nlohmann::json built by the strict reader; nlohmann: nlohmann::json::parse.\n");

  // A host's reply as it writes it: "type" first, then the payload, then
  // the metadata.
  const std::string replies[] = {
      R"({"type":"completed","result":42,"metadata":{"routingMs":0.0123,"durationMs":4.933712,"queueWaitMs":0.0569,"hostState":"warm"}})",
      R"({"type":"completed","result":{"name":"room-7","members":["ada","grace","linus"],"count":3,"open":true},"metadata":{"routingMs":0.5,"durationMs":12.25,"queueWaitMs":null,"hostState":"cold"}})",
  };
  std::printf("\n%-40s %12s %12s %8s\n", "host reply put in key order", "sorted ns", "nlohmann ns", "ratio");
  for (const std::string& reply : replies) {
    volatile std::size_t sink = 0;
    // The outputs must match byte for byte before either is timed. The timed lambda below
    // dereferences sorted_dump's result without a test and relies on this comparison.
    if (json::sorted_dump(reply) != json::dump_value(json::parse_value(reply))) {
      std::fprintf(stderr, "sorted_dump disagrees with nlohmann on %s\n", reply.c_str());
      return 1;
    }
    const double sorted = mib_per_second(reply, seconds, [&] { sink = sink + json::sorted_dump(reply)->size(); });
    const double baseline = mib_per_second(reply, seconds, [&] {
      sink = sink + json::dump_value(json::parse_value_or_discarded(reply)).size();
    });
    // Turns a rate back into time per call by dividing the reply's bytes by bytes per second. A
    // 128-byte reply at 128 MiB/s takes 1/1048576 s, about 954 ns.
    const auto ns = [&](double mib) { return static_cast<double>(reply.size()) / (mib * 1024.0 * 1024.0) * 1e9; };
    char label[64];
    std::snprintf(label, sizeof label, "reply of %zu bytes", reply.size());
    // Times are better when smaller, so the baseline goes on top here; a ratio above 1 still means
    // the strict side is faster.
    std::printf("%-40s %12.0f %12.0f %7.2fx\n", label, ns(sorted), ns(baseline), ns(baseline) / ns(sorted));
  }
  return 0;
}
