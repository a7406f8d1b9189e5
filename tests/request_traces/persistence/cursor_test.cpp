/*
 * Checks the cursor tokens and the paging built on them, with rows made in memory instead of a
 * database. A token is decoded and weighed against the query and the store's bookkeeping by
 * plan_replay or plan_history; the resulting plan then goes with the fetched rows to
 * build_replay_page or build_history_page, which issues the next token. Planning has three
 * outcomes that the tests keep apart: go on from the cursor, start afresh with `reset` set, or
 * refuse with one fixed error. Most cases are measured against the same kMeta.
 */
#include "request_traces/persistence/cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/base64.hpp"
#include "request_traces/query_error.hpp"

namespace ostrel::request_traces::persistence::cursor {
namespace {
namespace cursor_test {

using history::HistoryQuery;

// A character's index is its 6-bit value, so the next character in the string has a value one
// higher. The trailing-bits case below relies on that.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Wraps hand-written JSON as a token, for payloads that the real encoders would not write.
std::string token(std::string_view json) { return json::base64_encode(json, json::kBase64Url); }

std::string plain(std::string_view token) { return json::base64_decode(token, json::kBase64Url).value(); }

// The event ID follows from the sequence, so row(5, 1) holds event "e5" with start time 1. The
// other fields keep their defaults.
TraceRecord row(std::uint64_t sequence, std::uint64_t started_at_ms) {
  TraceRecord record;
  record.sequence = sequence;
  record.event.event_id = "e" + std::to_string(sequence);
  record.event.trace.started_at_ms = started_at_ms;
  return record;
}

std::vector<std::uint64_t> sequences(const TracePage& page) {
  std::vector<std::uint64_t> out;
  for (const TraceRecord& r : page.records) out.push_back(r.sequence);
  return out;
}

// The empty context list matters as much as the message: the caller is not told which check
// failed.
void expect_refused(const Error& error) {
  EXPECT_TRUE(error.is(ErrorKind::invalid_trace_query));
  EXPECT_EQ(error.message(), kInvalidTraceQuery);
  EXPECT_TRUE(error.contexts().empty()) << error.to_string();
}

// The order is generation, head, pruned, evicted. The newest position is 10 and positions up to 4
// are gone, so a replay can go on from 4 to 10.
const TraceMeta kMeta{"gen-1", 10, 4, 3};

TEST(CursorTokens, AreUnpaddedUrlSafeCompactJsonInKeyOrder) {
  std::string replay = ReplayCursor::encode("p\"1", "g", 7);
  // The decoded text is compared whole, which fixes the key order, the lack of white space and the
  // escaping of the quote.
  EXPECT_EQ(plain(replay), R"({"project_id":"p\"1","generation":"g","position":7})");
  EXPECT_EQ(replay.find_first_not_of(kUrlAlphabet), std::string::npos);
  EXPECT_EQ(ReplayCursor::decode(replay).value(), (ReplayCursor{"p\"1", "g", 7}));

  HistoryCursor history{"p", "g", 9, 2, 1700000000000, 8, "[null]"};
  EXPECT_EQ(plain(history.encode()),
            R"({"project_id":"p","generation":"g","watermark":9,"pruned":2,"time":1700000000000,"sequence":8,)"
            R"("filters":"[null]"})");
  EXPECT_EQ(HistoryCursor::decode(history.encode()).value(), history);
}

TEST(CursorTokens, ReadingAcceptsAnyKeyOrderAndTheArrayForm) {
  // A replay token may carry an unknown key, which is ignored. The history token at the end of
  // this test is refused for the same thing.
  EXPECT_EQ(ReplayCursor::decode(token(R"({"position":3,"generation":"g","project_id":"p","extra":[1]})")).value(),
            (ReplayCursor{"p", "g", 3}));
  // The array form has no names, so its values must come in the order in which the encoder writes
  // the keys.
  EXPECT_EQ(ReplayCursor::decode(token(R"(["p","g",3])")).value(), (ReplayCursor{"p", "g", 3}));
  EXPECT_EQ(HistoryCursor::decode(token(R"(["p","g",9,2,5,8,"f"])")).value(),
            (HistoryCursor{"p", "g", 9, 2, 5, 8, "f"}));
  EXPECT_FALSE(HistoryCursor::decode(token(R"({"project_id":"p","generation":"g","watermark":9,"pruned":2,)"
                                           R"("time":5,"sequence":8,"filters":"f","extra":1})")));
}

// Every malformed or impossible replay token is refused the same way,
// without the decoding failure's detail.
TEST(ReplayPlanning, RefusesMalformedAndImpossibleTokens) {
  // Texts whose standard encoding holds "+" and "/", and whose URL-safe one
  // holds "-" and "_" instead.
  const std::string awkward = R"({"project_id":">>>???","generation":"gen-1","position":5})";
  std::string standard = json::base64_encode(awkward, {json::Base64Alphabet::standard, false});
  // The two searches make sure that the text really tells the alphabets apart; without "+" or "/"
  // both encodings would be the same. The URL-safe form is accepted, so the refusal below comes
  // from the alphabet.
  ASSERT_NE(standard.find('+'), std::string::npos);
  ASSERT_NE(standard.find('/'), std::string::npos);
  ASSERT_TRUE(plan_replay(">>>???", token(awkward), kMeta));

  // A text whose encoding ends in a partial quantum, so its last character
  // has unused low bits.
  const std::string partial = R"({"project_id":"p","generation":"gen-1","position":5})";
  std::string good = token(partial);
  // The text has 52 bytes and encodes to 70 characters, 2 over a multiple of 4. The padding case
  // therefore adds two "=".
  ASSERT_NE(good.size() % 4, 0u);
  ASSERT_TRUE(plan_replay("p", good, kMeta));
  std::string trailing_bits = good;
  // The last character of `good` is "Q" (16, binary 010000): two bits of the closing brace, then
  // four unused zeros. "R" (17) sets one unused bit, so a lenient decoder would read the same JSON
  // from a second token.
  trailing_bits.back() = kUrlAlphabet[std::string_view(kUrlAlphabet).find(good.back()) + 1];

  // "position 2^63" names another generation on purpose. There a position beyond head leads to a
  // restart, not a refusal, so the range check alone can refuse it. "position beyond head" keeps
  // "gen-1" and fails because 11 is above head 10.
  struct Case {
    std::string name, project, token;
  } cases[] = {
      {"standard alphabet", ">>>???", standard},
      {"padding", "p", good + std::string(4 - good.size() % 4, '=')},
      {"non-zero trailing bits", "p", trailing_bits},
      {"white space", "p", good.substr(0, 4) + " " + good.substr(4)},
      {"empty", "p", ""},
      {"not JSON", "p", token("position=5")},
      {"missing key", "p", token(R"({"project_id":"p","generation":"gen-1"})")},
      {"repeated key", "p", token(R"({"project_id":"p","project_id":"p","generation":"gen-1","position":5})")},
      {"negative position", "p", token(R"({"project_id":"p","generation":"gen-1","position":-1})")},
      {"fractional position", "p", token(R"({"project_id":"p","generation":"gen-1","position":5.5})")},
      {"position as text", "p", token(R"({"project_id":"p","generation":"gen-1","position":"5"})")},
      {"another project", "q", good},
      {"position 2^63", "p", token(R"({"project_id":"p","generation":"other","position":9223372036854775808})")},
      {"position beyond head", "p", ReplayCursor::encode("p", "gen-1", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_replay(c.project, c.token, kMeta);
    ASSERT_FALSE(plan);
    expect_refused(plan.error());
  }
}

// A cursor resumes when its generation matches and its position lies from pruned to head. Position
// 4 still works, as the next event needed is 5; position 3 would need the pruned 4, so the replay
// restarts with `reset`. Without a cursor it also starts afresh, but nothing was lost and `reset`
// stays false.
TEST(ReplayPlanning, ResumesOrRestartsAgainstTheBookkeeping) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    bool resume;
    std::uint64_t position;
    bool reset;
  } cases[] = {
      {"no cursor", std::nullopt, false, 0, false},
      {"at head", ReplayCursor::encode("p", "gen-1", 10), true, 10, false},
      {"at pruned", ReplayCursor::encode("p", "gen-1", 4), true, 4, false},
      {"below pruned", ReplayCursor::encode("p", "gen-1", 3), false, 0, true},
      {"another generation beyond head", ReplayCursor::encode("p", "gen-0", 99), false, 0, true},
      {"largest position, another generation", ReplayCursor::encode("p", "gen-0", kMaxCursorPosition), false, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_replay("p", c.token, kMeta);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->resume, c.resume);
    // The position has a meaning just for a resumed plan; the 0 in the other rows is not compared.
    if (c.resume) {
      EXPECT_EQ(plan->position, c.position);
    }
    EXPECT_EQ(plan->reset, c.reset);
    EXPECT_EQ(plan->project_id, "p");
    EXPECT_EQ(plan->meta, kMeta);
  }
}

TEST(ReplayPages, StopEarlyOnlyWhenResumingPastTheLimit) {
  ReplayPlan resumed{.resume = true, .position = 4, .project_id = "p", .meta = kMeta};

  // The third row for a limit of 2 is not returned. It shows that more events exist, so the page
  // stops at the last one it delivers, 6, and the next request starts after it.
  TracePage more = build_replay_page(resumed, 2, {row(5, 1), row(6, 2), row(7, 3)});
  EXPECT_EQ(sequences(more), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(more.cursor, 6u);
  EXPECT_EQ(more.resume_cursor, ReplayCursor::encode("p", "gen-1", 6));
  EXPECT_EQ(more.next_cursor, more.resume_cursor);
  EXPECT_EQ(more.epoch, "gen-1");
  EXPECT_EQ(more.capacity, 2u);
  EXPECT_EQ(more.evicted, 3u);
  EXPECT_EQ(more.dropped, 0u);
  EXPECT_FALSE(more.persistence_failed);
  EXPECT_FALSE(more.reset);

  // With no extra row there is nothing left to fetch, so the cursor moves past the last row, 6, to
  // head, 10.
  TracePage exact = build_replay_page(resumed, 2, {row(5, 1), row(6, 2)});
  EXPECT_EQ(sequences(exact), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(exact.cursor, 10u);
  EXPECT_EQ(exact.resume_cursor, ReplayCursor::encode("p", "gen-1", 10));
  EXPECT_FALSE(exact.next_cursor);

  ReplayPlan at_head{.resume = true, .position = 10, .project_id = "p", .meta = kMeta};
  TracePage empty = build_replay_page(at_head, 2, {});
  EXPECT_TRUE(empty.records.empty());
  EXPECT_EQ(empty.cursor, 10u);
  EXPECT_FALSE(empty.next_cursor);

  // A fresh start keeps the newest events (fetched newest first) and goes on
  // after head: older ones are not replayed.
  ReplayPlan fresh{.project_id = "p", .meta = kMeta, .reset = true};
  // The rows are kept in the order given and cut at the limit, so 9 is left out. Unlike a resumed
  // page, this one offers no next cursor although a row was cut.
  TracePage newest = build_replay_page(fresh, 2, {row(10, 9), row(8, 8), row(9, 8)});
  EXPECT_EQ(sequences(newest), (std::vector<std::uint64_t>{10, 8}));
  EXPECT_EQ(newest.cursor, 10u);
  EXPECT_FALSE(newest.next_cursor);
  EXPECT_TRUE(newest.reset);
}

TEST(HistoryFilters, ListEverySlotInOrder) {
  EXPECT_EQ(history_filters(HistoryQuery{}), "[null,null,null,null,null,null,null]");
  // The limit and the cursor are not among the seven slots, so the second check gets the same text
  // after both have changed. A bound of 0 is written as 0, not as null.
  HistoryQuery query{"r\"", "c", "A", "a", RequestOutcome::completed, 5, 0, 20, "ignored"};
  EXPECT_EQ(history_filters(query), R"(["r\"","c","A","a","completed",5,0])");
  query.limit = 1;
  query.cursor.reset();
  EXPECT_EQ(history_filters(query), R"(["r\"","c","A","a","completed",5,0])");
}

TEST(HistoryPlanning, ChecksTheCursorAgainstQueryAndBookkeeping) {
  const HistoryQuery base{.actor_name = "Counter", .limit = 20};
  const std::string filters = history_filters(base);
  // Each row below changes this valid cursor: watermark 9 is not above head 10, pruned 4 equals
  // the store's, and sequence 8 is not above the watermark.
  const HistoryCursor valid{"p", "gen-1", 9, 4, 1000, 8, filters};
  // The cursor is taken by value, so a change in one row does not reach the next.
  auto with = [](HistoryCursor c, auto change) {
    change(c);
    return c.encode();
  };
  auto query = [&](std::string cursor, std::uint64_t limit = 20) {
    HistoryQuery q = base;
    q.limit = limit;
    q.cursor = std::move(cursor);
    return q;
  };
  // The token holds the filters of `base`, without an outcome. The query now asks for one, so the
  // two filter texts differ.
  HistoryQuery other_filter = query(valid.encode());
  other_filter.outcome = RequestOutcome::failed;

  // The watermark of 2^63 comes with a foreign generation, so that the check against head cannot
  // be what refuses it. A pruned value of 5 is refused because the store has pruned just to 4; a
  // lower value is possible and is handled below as a restart.
  struct Refusal {
    std::string name;
    std::string project;
    HistoryQuery query;
  } refusals[] = {
      {"undecodable", "p", query("a+b")},
      {"another project", "q", query(valid.encode())},
      {"empty generation", "p", query(with(valid, [](HistoryCursor& c) { c.generation = ""; }))},
      {"generation of 65 bytes", "p", query(with(valid, [](HistoryCursor& c) { c.generation = std::string(65, 'g'); }))},
      {"watermark 2^63", "p",
       query(with(valid, [](HistoryCursor& c) { c.watermark = kMaxCursorPosition + 1; c.generation = "x"; }))},
      {"pruned above watermark", "p", query(with(valid, [](HistoryCursor& c) { c.pruned = 10; }))},
      {"sequence 0", "p", query(with(valid, [](HistoryCursor& c) { c.sequence = 0; }))},
      {"sequence above watermark", "p", query(with(valid, [](HistoryCursor& c) { c.sequence = 10; }))},
      {"time 2^53", "p", query(with(valid, [](HistoryCursor& c) { c.time = 9007199254740992; }))},
      {"changed filter", "p", other_filter},
      {"unknown key", "p",
       query(token(R"({"project_id":"p","generation":"gen-1","watermark":9,"pruned":4,"time":1000,"sequence":8,)"
                   R"("filters":"x","limit":20})"))},
      {"watermark above head", "p",
       query(with(valid, [](HistoryCursor& c) { c.watermark = 11; c.sequence = 11; }))},
      {"pruned above the store's", "p", query(with(valid, [](HistoryCursor& c) { c.pruned = 5; }))},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto plan = plan_history(r.project, r.query, kMeta);
    ASSERT_FALSE(plan);
    expect_refused(plan.error());
  }

  // Each of these plans succeeds; `accepted` says whether the cursor is used. If it is not, the
  // listing starts anew at head, so the watermark becomes 10. A cursor of another generation is
  // not compared with this store's head or pruned, hence 99 and 50 pass. A pruned value of 3
  // against the store's 4 means that events have gone since, so the listing restarts.
  struct Acceptance {
    std::string name;
    HistoryQuery query;
    bool accepted;
    std::uint64_t watermark;
    bool reset;
  } acceptances[] = {
      {"no cursor", base, false, 10, false},
      {"valid", query(valid.encode()), true, 9, false},
      {"changed limit", query(valid.encode(), 500), true, 9, false},
      {"time 2^53 - 1", query(with(valid, [](HistoryCursor& c) { c.time = 9007199254740991; })), true, 9, false},
      {"array form", query(token(R"(["p","gen-1",9,4,1000,8,)" + json::to_json(filters) + "]")), true, 9, false},
      {"generation of 64 bytes elsewhere",
       query(with(valid, [](HistoryCursor& c) { c.generation = std::string(64, 'g'); })), false, 10, true},
      {"another generation, watermark beyond head",
       query(with(valid, [](HistoryCursor& c) { c.generation = "gen-0"; c.watermark = 99; c.pruned = 50; })), false,
       10, true},
      {"events removed since", query(with(valid, [](HistoryCursor& c) { c.pruned = 3; })), false, 10, true},
  };
  for (const auto& a : acceptances) {
    SCOPED_TRACE(a.name);
    auto plan = plan_history("p", a.query, kMeta);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->cursor.has_value(), a.accepted);
    if (a.accepted) {
      EXPECT_EQ(plan->cursor->sequence, 8u);
    }
    EXPECT_EQ(plan->watermark, a.watermark);
    EXPECT_EQ(plan->reset, a.reset);
    EXPECT_EQ(plan->filters, filters);
  }
}

// A listing walked page by page: the watermark, `cursor` and `resumeCursor`
// stay those of the first page while the store grows.
TEST(HistoryPages, CarryTheListingAcrossPages) {
  HistoryQuery query{.actor_name = "Counter", .limit = 2};
  auto first_plan = plan_history("p", query, kMeta);
  ASSERT_TRUE(first_plan);

  // Exactly as many rows as the limit means that the listing is complete, so no next cursor is
  // made.
  TracePage exact = build_history_page(*first_plan, 2, {row(10, 50), row(9, 50)});
  EXPECT_FALSE(exact.next_cursor);
  EXPECT_EQ(exact.cursor, 10u);

  TracePage first = build_history_page(*first_plan, 2, {row(10, 50), row(9, 50), row(7, 40)});
  EXPECT_EQ(sequences(first), (std::vector<std::uint64_t>{10, 9}));
  EXPECT_EQ(first.cursor, 10u);
  EXPECT_EQ(first.resume_cursor, ReplayCursor::encode("p", "gen-1", 10));
  EXPECT_EQ(first.capacity, 2u);
  EXPECT_EQ(first.evicted, 3u);
  ASSERT_TRUE(first.next_cursor);
  // The next cursor comes from the last row delivered, (50, 9), not from the extra row 7. Rows 10
  // and 9 share the time 50, so the time alone could not say where to go on.
  EXPECT_EQ(HistoryCursor::decode(*first.next_cursor).value(),
            (HistoryCursor{"p", "gen-1", 10, 4, 50, 9, history_filters(query)}));

  // Four events arrive between the pages. The second page must still report 10, or the listing
  // would shift under the reader; the unchanged resume cursor lets a replay pick up from 11 later.
  TraceMeta grown = kMeta;
  grown.head = 14;
  query.cursor = first.next_cursor;
  // A new limit is allowed in mid-listing, because the token's filters do not include it.
  query.limit = 3;
  auto second_plan = plan_history("p", query, grown);
  ASSERT_TRUE(second_plan) << second_plan.error().to_string();
  EXPECT_EQ(second_plan->watermark, 10u);
  TracePage second = build_history_page(*second_plan, 3, {row(7, 40)});
  EXPECT_EQ(second.cursor, 10u);
  EXPECT_EQ(second.resume_cursor, first.resume_cursor);
  EXPECT_EQ(second.capacity, 3u);
  EXPECT_FALSE(second.next_cursor);
  EXPECT_FALSE(second.reset);
}

TEST(TracePageJson, WritesEveryKeyInOrder) {
  TracePage page;
  page.epoch = "g";
  page.cursor = 3;
  page.capacity = 100;
  page.evicted = 1;
  page.dropped = 2;
  page.persistence_failed = true;
  page.resume_cursor = "tok";
  // The whole text is compared, so a renamed, moved or omitted key fails. An absent next cursor is
  // written as null rather than left out.
  EXPECT_EQ(to_json(page), R"({"epoch":"g","cursor":3,"capacity":100,"evicted":1,"dropped":2,)"
                           R"("persistenceFailed":true,"records":[],"nextCursor":null,"resumeCursor":"tok",)"
                           R"("reset":false})");
  page.records.push_back(row(3, 9));
  page.next_cursor = "next";
  std::string text = to_json(page);
  // A record in the page must have the same JSON as the record written on its own.
  EXPECT_NE(text.find(R"("records":[)" + request_traces::to_json(page.records[0]) + R"(],"nextCursor":"next",)"),
            std::string::npos)
      << text;
}

}  // namespace cursor_test
}  // namespace
}  // namespace ostrel::request_traces::persistence::cursor
