// The control channel of the fakes that run as processes of their own
// (fake_gcs, fake_storage_grpc), and the file form of their stored objects.
//
// A fake process reads commands on standard input, one a line:
//   <id> <verb> <argument>...
// and answers each with one line on standard output:
//   <id> ok[ <text>]   or   <id> error <text>
// The id is the caller's (a counter), so an answer is never mistaken for an
// earlier one. End of input leaves the fake serving until it is signalled.
//
// "dump <file>" writes every stored object as JSON
//   {"<bucket>":{"<object name>":"<bytes in hexadecimal>",...},...}
// which read_fake_objects reads back.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "json/text.hpp"

namespace ostrel::testing {

// Bucket -> object name -> bytes.
using FakeObjects = std::map<std::string, std::map<std::string, std::string>>;

namespace fake_control {

inline std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex(out, static_cast<std::uint8_t>(c));
  return out;
}

inline std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Reads commands until end of input; `handle` gets the verb and arguments
// and returns the answer's text or an error. Commands run one at a time
// under `mu` (held by the caller too while it tears the fake down).
inline void serve(std::mutex& mu, const std::function<Result<std::string>(const std::vector<std::string>&)>& handle) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string id;
    std::vector<std::string> args;
    if (!(words >> id)) continue;
    for (std::string w; words >> w;) args.push_back(w);
    std::string answer;
    {
      std::lock_guard lock(mu);
      Result<std::string> r = args.empty() ? Result<std::string>(fail("empty command")) : handle(args);
      answer = id + (r ? " ok" + (r->empty() ? std::string() : " " + *r) : " error " + r.error().to_string());
    }
    std::fputs((answer + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace fake_control

inline bool write_fake_objects(const std::string& path, const FakeObjects& objects) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [bucket, names] : objects) {
    nlohmann::json& b = j[bucket] = nlohmann::json::object();
    for (const auto& [name, bytes] : names) b[name] = fake_control::hex_of(bytes);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json::dump_value(j);
  return static_cast<bool>(out.flush());
}

inline Result<FakeObjects> read_fake_objects(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read fake state " + path, ErrorKind::not_found);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json j = json::parse_value_or_discarded(text);
  if (!j.is_object()) return fail("fake state " + path + " is not a JSON object", ErrorKind::invalid_input);
  FakeObjects out;
  for (const auto& [bucket, names] : j.items()) {
    if (!names.is_object()) return fail("fake state " + path + ": bucket " + bucket + " is not an object");
    auto& objects = out[bucket];
    for (const auto& [name, hex] : names.items()) {
      auto bytes = hex.is_string() ? fake_control::bytes_of_hex(hex.get<std::string>()) : std::nullopt;
      if (!bytes) return fail("fake state " + path + ": object " + name + " is not hexadecimal");
      objects.emplace(name, std::move(*bytes));
    }
  }
  return out;
}

}  // namespace ostrel::testing
