/*
 * Checks how raw query strings become checked requests for actor state and for trace replay. A
 * string is first read into a query struct, where unknown, repeated, missing or unparsable fields
 * can fail, and only then are the values checked against their limits. Expected messages are
 * compared in full, so changing the wording or the order of the checks breaks these tables. Where
 * a row has several faults, its message fixes which one is reported first.
 */
#include "control_plane/inspection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::control_plane::inspection {
namespace {
namespace inspection_test {

TEST(ObserveProjectId, FollowsTheComponentRule) {
  // 64 bytes is the longest ID that passes; the table below starts one byte later, at 65.
  EXPECT_TRUE(check_project_id(std::string(64, 'p')));
  EXPECT_TRUE(check_project_id("my-app_1.0"));
  struct Case {
    std::string project, message;
  } cases[] = {
      {"", "project ID must not be empty"},
      {std::string(65, 'p'), "project ID must be at most 64 bytes"},
      {"my app", "project ID contains unsupported characters"},
      {"caf\xc3\xa9", "project ID contains unsupported characters"},
  };
  // Length and characters are judged on bytes, so the two-byte UTF-8 letter in the last row fails
  // as unsupported characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    Status checked = check_project_id(c.project);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_EQ(checked.error().http_status(), 400);
    EXPECT_TRUE(checked.error().is(ErrorKind::invalid_trace_query));
  }
}

TEST(StateQuery, ReadsItsKeysAndChecksTheActor) {
  // The value %2B4 is percent-decoded to +4 before it is parsed as a number, and the leading plus
  // is accepted, giving 4.
  auto query = read_state_query("actorName=Counter&actorId=a1&version=3&before=%2B4&limit=100");
  ASSERT_TRUE(query) << query.error().to_string();
  EXPECT_EQ(*query, (StateQuery{"Counter", "a1", 3, 4, 100}));
  auto key = query->actor("proj");
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(*key, (actor::ActorKey{"proj", "Counter", "a1"}));

  // Faults found while reading, before any limit is checked. An unknown field is an error here,
  // unlike in the stream query.
  struct Rejection {
    std::string query, message;
  } rejections[] = {
      {"actorName=Counter", "missing field `actorId`"},
      {"actorName=Counter&actorId=a&actorId=b", "duplicate field `actorId`"},
      {"actorName=Counter&actorId=a&cursor=x",
       "cursor: unknown field `cursor`, expected one of `actorName`, `actorId`, `version`, `before`, `limit`"},
      {"actorName=Counter&actorId=a&version=v", "version: invalid digit found in string"},
  };
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.query);
    auto read = read_state_query(r.query);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Failed to deserialize query string: " + r.message);
    EXPECT_EQ(read.error().http_status(), 400);
  }

  // Values that read well but may fail in actor(). Rows with two faults pin the order: project ID,
  // then actor name and ID, then the numbers. A 65-byte project with actor name "a b" and version
  // 0 reports the project ID.
  struct Check {
    std::string name;
    std::string project;
    StateQuery query;
    std::string message;  // empty: passes
  } checks[] = {
      {"actor name with a space", "proj", {"a b", "a1"},
       "actor name may contain only ASCII letters, digits, '.', '-', and '_'"},
      {"project ID first", std::string(65, 'p'), {"a b", "a1", 0}, "project ID must be at most 64 bytes"},
      {"empty actor ID", "proj", {"Counter", ""}, "actor ID must not be empty"},
      {"key before version", "proj", {"Counter", "", 0}, "actor ID must not be empty"},
      {"version 0", "proj", {"Counter", "a1", 0}, "invalid state version or history limit"},
      {"before 0", "proj", {"Counter", "a1", std::nullopt, 0}, "invalid state version or history limit"},
      {"limit 0", "proj", {"Counter", "a1", std::nullopt, std::nullopt, 0}, "invalid state version or history limit"},
      {"limit 101", "proj", {"Counter", "a1", std::nullopt, std::nullopt, 101},
       "invalid state version or history limit"},
      {"limit 1", "proj", {"Counter", "a1", 1, 1, 1}, ""},
      {"nothing optional", "proj", {"Counter", "a1"}, ""},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    auto checked = c.query.actor(c.project);
    if (c.message.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so it is not called on
      // a success.
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_EQ(checked.error().http_status(), 400);
  }
}

TEST(StreamQuery, TakesAfterBeforeTheLastEventId) {
  auto ignored = read_stream_query("x=1&y=2&after=tok%3D");
  // Unknown fields x and y are skipped here, and tok%3D decodes to tok=.
  ASSERT_TRUE(ignored) << ignored.error().to_string();
  EXPECT_EQ(ignored->after, "tok=");
  auto twice = read_stream_query("after=a&after=b");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Failed to deserialize query string: duplicate field `after`");

  // An `after` that is present wins even when empty. Otherwise the last event ID is used if its
  // bytes are acceptable: tab, space and ~ pass, while 0x7F, a line feed or non-ASCII bytes leave
  // no cursor rather than an error.
  struct Case {
    std::string name;
    std::string query;
    std::optional<std::string_view> last_event_id;
    std::optional<std::string> cursor;
  } cases[] = {
      {"nothing", "", std::nullopt, std::nullopt},
      {"after wins", "after=a", "b", "a"},
      {"empty after still counts", "after=", "b", ""},
      {"last event ID", "", "b\tc ~", "b\tc ~"},
      {"last event ID above 0x7E", "", "b\x7f", std::nullopt},
      {"last event ID with a line feed", "", "b\n", std::nullopt},
      {"last event ID not ASCII", "", "caf\xc3\xa9", std::nullopt},
      {"empty last event ID", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = read_stream_query(c.query);
    ASSERT_TRUE(query) << query.error().to_string();
    auto request = replay_request(*query, c.last_event_id);
    EXPECT_EQ(request.cursor, c.cursor);
    // 500 is also the largest limit that validate() accepts, as the 501 row below shows.
    EXPECT_EQ(request.limit, 500u);
    EXPECT_TRUE(request.validate());
  }

  using request_traces::persistence::cursor::ReplayRequest;
  // The 501 row also carries an overlong cursor, which fixes that the limit is checked first.
  struct Check {
    std::string name;
    ReplayRequest request;
    std::string message;
  } checks[] = {
      {"limit 0", {std::nullopt, 0}, "invalid replay limit"},
      {"limit 501", {std::string(4097, 'a'), 501}, "invalid replay limit"},
      {"cursor of 4097 bytes", {std::string(4097, 'a'), 500}, "invalid replay cursor"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    Status checked = c.request.validate();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_TRUE(checked.error().is(ErrorKind::invalid_trace_query));
  }
  // The accepted edges: a cursor of 4096 bytes and a limit of 1.
  EXPECT_TRUE((ReplayRequest{std::string(4096, 'a'), 1}.validate()));
}

}  // namespace inspection_test
}  // namespace
}  // namespace ostrel::control_plane::inspection
