// Contract documents for tests: a valid base document and a way to change
// it one member at a time, so that a table row names only what it alters.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "control_plane/contracts.hpp"

namespace ostrel::control_plane::contracts::contract_documents {

using json::ExactValue;

inline ExactValue parse(std::string_view text) {
  auto v = json::read_exact(text);
  EXPECT_TRUE(v) << v.error().to_string() << " in " << text;
  return v ? std::move(*v) : ExactValue();
}

// A valid contract with one actor; rows change it one member at a time.
inline constexpr std::string_view kBase = R"({
  "version": 1,
  "actors": [{
    "actorName": "Room",
    "description": "a chat room",
    "socket": {
      "version": 1,
      "actorName": "Room",
      "schema": {"definitions": {
        "Metadata": {"type": "object", "properties": {"user": {"type": "string"}}},
        "Incoming": true,
        "Outgoing": {"$ref": "#/definitions/Incoming"},
        "State": {"type": "object", "properties": {"count": {"type": "number"}, "title": {"type": "string"}}}
      }},
      "emittable": ["count"]
    },
    "rpc": {
      "schema": {"definitions": {
        "Any": true,
        "Args": {"type": "array"},
        "Name": {"type": "string"},
        "Pair": {"type": "array", "items": [{"type": "string"}, {"type": "number"}]},
        "a/b~c": {"type": "string"}
      }},
      "methods": [{
        "name": "rename",
        "parameters": [{"name": "name", "optional": false, "rest": false, "type": {"$ref": "#/definitions/Name"}}],
        "result": {"kind": "value", "type": {"$ref": "#/definitions/Any"}}
      }]
    }
  }],
  "typescript": {"declarations": "export type Name = string;", "dependencies": {"@types/node": "^20.0.0", "zod": "3"}}
})";

// Replaces (or with nullopt removes) the value at `path`, whose segments are
// separated by "/"; digits index an array.
inline ExactValue edit(ExactValue doc, std::string_view path, std::optional<ExactValue> value) {
  ExactValue* at = &doc;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string segment(path.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    if (at->is_array()) {
      ExactValue& element = at->as_array().at(std::stoul(segment));
      if (last) {
        if (value) {
          element = std::move(*value);
        } else {
          at->as_array().erase(at->as_array().begin() + static_cast<std::ptrdiff_t>(std::stoul(segment)));
        }
        return doc;
      }
      at = &element;
    } else {
      if (last) {
        if (value) {
          at->set(segment, std::move(*value));
        } else {
          at->erase(segment);
        }
        return doc;
      }
      at = at->find(segment);
      if (at == nullptr) throw std::runtime_error("no member " + segment);
    }
    path.remove_prefix(slash + 1);
  }
}

struct Change {
  std::string path;
  std::optional<std::string> value;  // JSON text; nullopt removes the member
};

inline ExactValue changed(const std::vector<Change>& changes) {
  ExactValue doc = parse(kBase);
  for (const auto& c : changes) {
    doc = edit(std::move(doc), c.path, c.value ? std::optional<ExactValue>(parse(*c.value)) : std::nullopt);
  }
  return doc;
}

inline std::string outcome(ExactValue doc) {
  auto c = PublicActorContract::create(std::move(doc));
  if (c) return "ok";
  return c.error().to_string();
}

struct Row {
  std::string what;
  std::vector<Change> changes;
  std::string want;  // "ok" or the error text
};

inline void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outcome(changed(row.changes)), row.want);
  }
}

// Replaces the actors with the base actor and a copy of it named `name`.
inline std::vector<Change> second_actor(const std::string& name) {
  const ExactValue base = parse(kBase);
  const ExactValue& first = base.find("actors")->as_array().at(0);
  ExactValue copy = first;
  copy.set("actorName", name);
  copy.find("socket")->set("actorName", name);
  return {{"actors", "[" + json::to_text(first) + "," + json::to_text(copy) + "]"}};
}

// The context of decoding failures, and paths into the base document.
inline const std::string kInvalid = "invalid public actor contract: ";
inline const std::string kParam0 = "actors/0/rpc/methods/0/parameters/0";
inline const std::string kResult0 = "actors/0/rpc/methods/0/result";

}  // namespace ostrel::control_plane::contracts::contract_documents
