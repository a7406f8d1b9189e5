// Random and mutated inputs through the readers: no crash, no sanitizer
// report, the free-form reader agrees with nlohmann's parser, and the sorted
// rewrite with its serializer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "json/base64.hpp"
#include "json/http_body.hpp"
#include "json/text.hpp"
#include "test_records.hpp"

namespace ostrel::json::testing {
namespace {

const char* const kSeeds[] = {
    R"({"type":"socket_operation","actor":{"project_id":"p","actor_name":"a","actor_id":"1"},"operation":{"type":"send","data":"x\u00e9\ud83d\ude00","tag":null}})",
    R"(["request_traces",[{"a":[1,2.5e3,-7,true,false,null]}],18446744073709551615])",
    R"({"actor":["p","a","i"],"gateway_id":"g","operation":["count"],"extra":{"deep":[[[{}]]]}})",
    R"({"requestId":"r","ownerEpoch":3,"method":"m","args":[{"k":"v"},"\"\\\/\b\f\n\r\t"],"homeRegion":"eu"})",
    R"({"type":"storage_access","token":{"accessToken":"t","expiresAtMs":1},"replacement_token":"r"})",
    R"({"type":"completed","result":{"b":[1.5,-0.0,1E2,-0],"a":"\u0041\/"},"metadata":{"routingMs":0.25,"durationMs":4.933712,"queueWaitMs":null,"hostState":"warm"}})",
};

int depth_of(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  int d = 0;
  for (const auto& e : v) d = std::max(d, depth_of(e));
  return d + 1;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  static const char kBytes[] = "{}[],:\"\\ntrue-0123456789.eE+ufalse\xff\xc3\xa9\x01";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
      case 1: s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
      case 2: s.erase(at, 1 + rng() % 3); break;
      case 3: s.insert(at, s.substr(rng() % s.size(), rng() % 16)); break;
    }
  }
  return s;
}

void exercise(const std::string& text) {
  // Every reader either succeeds or gives a message.
  auto command = decode<Command>(text, command_json());
  if (!command) {
    ASSERT_FALSE(command.error().message.empty());
  }
  auto reply = decode<Reply>(text, reply_json());
  if (!reply) {
    ASSERT_FALSE(reply.error().message.empty());
  }
  auto body = read_json_body<GatewayOperationRequest>("application/json", text, gateway_operation_json());
  if (!body) {
    ASSERT_TRUE(body.error().http_status().has_value());
  }
  auto invoke = read_json_body<PublicInvokeRequest>("application/json", text, public_invoke_json());
  if (!invoke) {
    ASSERT_FALSE(invoke.error().message().empty());
  }
  (void)base64_decode(text);
  (void)base64_decode(text, kBase64Url);

  // The free-form reader agrees with nlohmann on what is JSON.
  auto mine = decode<Value>(text, DefaultReader<Value>{});
  nlohmann::json theirs = json::parse_value_or_discarded(text);
  if (mine) {
    ASSERT_FALSE(theirs.is_discarded()) << text;
    ASSERT_EQ(*mine, theirs) << text;
    // What is written reads back the same.
    auto again = decode<Value>(dump(*mine), DefaultReader<Value>{});
    ASSERT_TRUE(again) << dump(*mine);
    ASSERT_EQ(*again, *mine);
  } else if (!theirs.is_discarded() && depth_of(theirs) < kMaxDepth - 1 &&
             text.find('\0') == std::string::npos) {  // nlohmann stops at a NUL byte
    ADD_FAILURE() << "rejected valid JSON: " << text << ": " << mine.error().text();
  }

  // The sorted rewrite writes what nlohmann's parse and dump write, or
  // leaves the text to them.
  if (std::optional<std::string> sorted = sorted_dump(text)) {
    ASSERT_FALSE(theirs.is_discarded()) << text;
    ASSERT_EQ(*sorted, dump_value(theirs)) << text;
  }
}

// A fixed number of cases from a fixed seed: every run, on every machine,
// covers the same inputs, and a failure names the case that shows it.
constexpr std::uint64_t kFuzzSeed = 20261216;
constexpr std::size_t kFuzzCases = 30000;

TEST(Fuzz, RandomAndMutatedInputsNeverCrash) {
  std::printf("fuzz seed %llu, %zu cases\n", static_cast<unsigned long long>(kFuzzSeed), kFuzzCases);
  std::mt19937_64 rng(kFuzzSeed);
  for (std::size_t i = 0; i < kFuzzCases; ++i) {
    std::string text;
    if (rng() % 8 == 0) {
      text.resize(rng() % 64);
      for (auto& c : text) c = static_cast<char>(rng());
    } else {
      text = mutate(kSeeds[rng() % std::size(kSeeds)], rng);
    }
    SCOPED_TRACE("case " + std::to_string(i) + " of seed " + std::to_string(kFuzzSeed));
    exercise(text);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace
}  // namespace ostrel::json::testing
