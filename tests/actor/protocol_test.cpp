/*
 * Checks the rules for naming and calling an actor, mostly as tables that pair an input with the
 * exact error text or "ok". Keys and invocations are built without checks and report their first
 * violation when validate() is called, so the tables pin the order of the checks as well as the
 * limits. Arguments are held as JSON text, either written from values or kept as a range of a
 * request body, and the tests compare data pointers to show that the text is shared. Path
 * parameters are turned into keys separately, with validation left to a later step.
 */
#include "actor/protocol.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "actor_state/storage_key.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace ostrel::actor {
namespace {

// Success becomes "ok", so a table can hold accepted and refused inputs in one string column.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().to_string(); }

ActorKey valid_key() { return {"p1", "counter", "a-1"}; }

struct KeyCase {
  const char* name;
  ActorKey key;
  std::string expected;
};

// Fields are checked in the order project, name, ID, and within a field the length comes before
// the characters. 69 letters and a slash therefore report the length, and an empty project hides
// the overlong name behind it. Limits count bytes and are inclusive: 64, 48 and 128 pass.
TEST(ActorKeyTest, ValidationReportsTheFirstViolation) {
  const std::vector<KeyCase> cases = {
      {"valid", valid_key(), "ok"},
      {"limits exactly", {std::string(64, 'p'), std::string(48, 'n'), std::string(128, 'i')}, "ok"},
      {"project too long", {std::string(65, 'p'), "n", "i"}, "project ID must be at most 64 bytes"},
      {"name too long", {"p", std::string(49, 'n'), "i"}, "actor name must be at most 48 bytes"},
      {"id too long", {"p", "n", std::string(129, 'i')}, "actor ID must be at most 128 bytes"},
      {"length before characters", {std::string(69, 'p') + "/", "n", "i"},
       "project ID must be at most 64 bytes"},
      {"empty project", {"", "n", "i"}, "project ID must not be empty"},
      {"empty project, long name", {"", std::string(100, 'n'), "i"}, "project ID must not be empty"},
      {"empty name", {"p", "", "i"}, "actor name must not be empty"},
      {"empty id", {"p", "n", ""}, "actor ID must not be empty"},
      {"accented id", {"p", "n", "caf\xc3\xa9"},
       "actor ID may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"space in id", {"p", "n", "a b"}, "actor ID may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"colon in id", {"p", "n", "a:b"}, "actor ID may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"slash in id", {"p", "n", "a/b"}, "actor ID may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"bad name", {"p", "n!", "i"}, "actor name may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"bad project", {"p p", "n", "i"}, "project ID may contain only ASCII letters, digits, '.', '-', and '_'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.key.validate()), c.expected) << c.name;
}

TEST(ActorKeyTest, StorageKey) {
  EXPECT_EQ(valid_key().storage_key(), "object.v4.p1:counter:a-1");
  ActorKey longest{std::string(64, 'p'), std::string(48, 'n'), std::string(128, 'i')};
  // The longest valid key gives 10 bytes of prefix, 64 + 48 + 128 for the parts and 2 colons, 252
  // in total. That stays below the 255 bytes ActorStorageKey allows.
  EXPECT_EQ(longest.storage_key().size(), 252u);
}

TEST(ActorInvocationTest, Validation) {
  auto make = [](std::string request_id, ActorKey key, std::string method) {
    return ActorInvocation(std::move(request_id), std::move(key), std::move(method), {});
  };
  // 255 bytes of spaces and two-byte characters.
  std::string odd_id = std::string(253, ' ') + "\xc3\xa9";
  struct Case {
    const char* name;
    ActorInvocation invocation;
    std::string expected;
  };
  // The request ID is checked first, then the key, then the method. Request IDs have a length rule
  // but no character rule: 253 spaces and one two-byte character make exactly 255 bytes and pass.
  const std::vector<Case> cases = {
      {"valid, no arguments", make("r1", valid_key(), "increment"), "ok"},
      {"empty request ID before bad key", make("", {"", "", ""}, "m"), "request ID must not be empty"},
      {"255-byte request ID of any characters", make(odd_id, valid_key(), "m"), "ok"},
      {"256-byte request ID", make(std::string(256, 'r'), valid_key(), "m"),
       "request ID must be at most 255 bytes"},
      {"bad key", make("r", {"p", "", "i"}, "m"), "actor name must not be empty"},
      {"empty method", make("r", valid_key(), ""), "actor method must not be empty"},
      {"long method", make("r", valid_key(), std::string(129, 'm')), "actor method must be at most 128 bytes"},
      {"128-byte method", make("r", valid_key(), std::string(128, 'm')), "ok"},
      {"bad method", make("r", valid_key(), "do it"),
       "actor method may contain only ASCII letters, digits, '.', '-', and '_'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.invocation.validate()), c.expected) << c.name;
}

TEST(InvocationArgumentsTest, ValuesAreWrittenOnceAndCopiesShareTheText) {
  ActorInvocation a("r", valid_key(), "m", {nlohmann::json{{"b", 1}, {"a", 2}}, nlohmann::json(1.5)});
  // The object's members come out sorted because nlohmann::json keeps them in an ordered map, so
  // "a" precedes "b" although it was given second.
  EXPECT_EQ(a.arguments.text(), R"([{"a":2,"b":1},1.5])");
  ActorInvocation b = a;
  EXPECT_EQ(b.arguments.text().data(), a.arguments.text().data());
  EXPECT_EQ(b.arguments.values(), (std::vector<nlohmann::json>{nlohmann::json{{"a", 2}, {"b", 1}}, 1.5}));
  EXPECT_EQ(ActorInvocation("r", valid_key(), "m", {}).arguments.text(), "[]");
}

TEST(InvocationArgumentsTest, ArgumentsReadFromABodyStayItsBytes) {
  const payload::Bytes body = payload::Bytes::copy_of("{\"args\": [1, {\"b\":\n1,\"a\":\"\\n\"}] }");
  json::Decoder d(body.view());
  bool has = false;
  std::string name;
  ArgumentsRange range;
  // The decoder has to stand at the member's value before the arguments are read. In this body the
  // brace, the quoted name, the colon and the space take bytes 0 to 8, so the list starts at
  // offset 9.
  ASSERT_TRUE(d.begin_object());
  ASSERT_TRUE(d.next_member(has, name));
  ASSERT_TRUE(read_arguments_text(d, range)) << d.error().text();
  EXPECT_EQ(range.offset, 9u);
  const InvocationArguments args = InvocationArguments::of_body(body, range);
  EXPECT_EQ(args.text(), "[1, {\"b\":\n1,\"a\":\"\\n\"}]");
  EXPECT_EQ(args.text().data(), body.view().data() + 9);  // not copied

  // Written into a line, its line breaks are spaces; escapes stay.
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("args");
  // A raw line break between values would split a message that is framed by newlines, so it
  // becomes a space. The \n inside the string is an escape of two ordinary characters and can
  // stay.
  write_json(w, args);
  w.end_object();
  EXPECT_EQ(line, "{\"args\":[1, {\"b\": 1,\"a\":\"\\n\"}]}");

  // A range that is not in the body is a programming error.
  EXPECT_THROW(InvocationArguments::of_body(payload::Bytes::copy_of("[]"), range), std::logic_error);
}

// Runs the range reader and the ordinary list reader over the same text and requires the same
// verdict and, on refusal, the same error text. Skipping over the arguments must not let through
// what parsing them would refuse, such as 1e999, a lone surrogate or nesting of 128 levels, where
// 127 is still accepted.
TEST(InvocationArgumentsTest, TheReaderAcceptsAndRefusesWhatAListOfValuesDoes) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"[]", true},
      {R"([null,true,-1,1.5e3,"\u00e9",{"a":[{}],"a":2}])", true},
      {R"("x")", false},
      {"{}", false},
      {"[1,]", false},
      {"[\"\xff\"]", false},
      {"[1e999]", false},
      {"[\"\\ud800\"]", false},
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
  };
  for (const Case& c : cases) {
    json::Decoder d(c.text, {.track_path = true});
    ArgumentsRange range;
    const bool read = read_arguments_text(d, range);
    EXPECT_EQ(read, c.accepted) << c.text;
    json::Decoder list(c.text, {.track_path = true});
    std::vector<nlohmann::json> values;
    const bool listed = json::read_json(list, values);
    ASSERT_EQ(read, listed) << c.text;
    if (read) {
      // The inputs have no surrounding whitespace, so an accepted range must cover the whole text.
      EXPECT_EQ(range.offset, 0u);
      EXPECT_EQ(range.size, c.text.size());
    } else {
      EXPECT_EQ(d.error().text(), list.error().text()) << c.text;
    }
  }
}

TEST(ActorInvocationFailureTest, OutcomeUnknown) {
  auto failure = ActorInvocationFailure::outcome_unknown_after_execution();
  EXPECT_EQ(failure.code, "outcome_unknown");
  EXPECT_EQ(failure.message,
            "actor execution completed, but its durable publication outcome could not be confirmed");
}

TEST(ActorStorageKeyTest, Rules) {
  const std::string separators = "actor storage key must not contain path separators or control characters";
  // 256 slashes report the length, which shows that it is checked before the characters. "." and
  // ".." are refused as whole keys while "..." passes. U+0085 is refused but an accented letter is
  // not, so bytes above 127 are judged as characters. The literal is split before "b" because a
  // hex escape would otherwise absorb that letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "actor storage key must not be empty"},
      {std::string(256, '/'), "actor storage key must be at most 255 bytes"},
      {std::string(255, 'k'), "ok"},
      {".", "actor storage key must not be a relative path component"},
      {"..", "actor storage key must not be a relative path component"},
      {"...", "ok"},
      {"a/b", separators},
      {"a\\b", separators},
      {"a\tb", separators},
      {"a\xc2\x85" "b", separators},  // U+0085
      {"a\x7f", separators},
      {"caf\xc3\xa9", "ok"},
  };
  for (const auto& [key, expected] : cases)
    EXPECT_EQ(error_of(actor_state::ActorStorageKey::validate(key)), expected) << key;
}

// The same four parameters go through three readers. The two lenient ones pass over names they do
// not use, even the actor name and ID for the project reader, while the strict one stops at
// "extra" and lists the names it knows.
TEST(PathParamsTest, HostRoutesRejectUnknownNamesPublicRoutesSkipThem) {
  const std::vector<PathParam> with_extra = {
      {"project_id", "p"}, {"actor_name", "n"}, {"extra", "x"}, {"actor_id", "i"}};
  auto path = read_actor_path(with_extra);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->key(), (ActorKey{"p", "n", "i"}));

  auto key = read_actor_key_path(with_extra);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().to_string(),
            "unknown field `extra`, expected one of `project_id`, `actor_name`, `actor_id`");

  auto project = read_project_path(with_extra);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->project_id, "p");
}

TEST(PathParamsTest, DuplicateAndMissingNames) {
  struct Case {
    std::vector<PathParam> params;
    std::string expected;
  };
  // Missing names are reported in the order project, name, ID, so an empty list complains about
  // the project. A repeated name is refused even though its two values differ, instead of one of
  // them winning.
  const std::vector<Case> cases = {
      {{{"project_id", "p"}, {"project_id", "q"}, {"actor_name", "n"}, {"actor_id", "i"}},
       "duplicate field `project_id`"},
      {{{"project_id", "p"}, {"actor_name", "n"}}, "missing field `actor_id`"},
      {{}, "missing field `project_id`"},
  };
  for (const auto& c : cases) {
    auto key = read_actor_key_path(c.params);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().to_string(), c.expected);
    auto path = read_actor_path(c.params);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().to_string(), c.expected);
  }
  auto project = read_project_path(std::vector<PathParam>{{"actor_id", "i"}});
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().to_string(), "missing field `project_id`");
  // Values are taken as given, without validation.
  auto empty = read_actor_key_path(std::vector<PathParam>{{"actor_id", ""}, {"actor_name", "n"}, {"project_id", "p"}});
  ASSERT_TRUE(empty);
  // The parameters were given in a different order and with an empty ID, and reading still
  // succeeded. Callers have to run validate() on the key before relying on it.
  EXPECT_EQ(empty->validate().error().to_string(), "actor ID must not be empty");
}

}  // namespace
}  // namespace ostrel::actor
