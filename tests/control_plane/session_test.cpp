// Actor sessions: the session rules at a fixed now, their strict JSON form,
// and the grant a session yields for an actor of its project.
#include <gtest/gtest.h>

#include "control_plane/session.hpp"
#include "json/record.hpp"

namespace ostrel::control_plane::session {
namespace {
namespace session_test {

// Checks an actor session through validation at a given time, its JSON form and the invocation
// grant made from it. The cases build on the valid session made here, issued at 1000 and expiring
// at 1300, with nbf set to the same value as iat. No clock is read: validate takes the time as its
// argument, 1000 throughout. Errors from validate and invocation are compared as whole strings, so
// a changed wording or a changed order of checks fails a case.
ActorSession session(std::int64_t iat = 1000, std::int64_t exp = 1300) {
  return {"ostrel-control-plane", "ostrel-invoke:session", "user-9", "5f0e1d2c-3b4a-4968-8776-655443322110",
          "proj", "actor:session", iat, iat, exp};
}

// Sessions with two faults pin the order of the checks: an empty scope and project report the
// purpose, and an empty jti with exp 0 reports the identity.
TEST(ActorSessionValidate, RulesInOrderAtNow1000) {
  struct Case {
    std::string name;
    ActorSession s;
    std::string error;  // empty: valid
  };
  auto changed = [](auto change) {
    ActorSession s = session();
    change(s);
    return s;
  };
  const std::string kLifetime = "invalid actor session lifetime";
  const std::string kIdentity = "invalid actor session identity";
  // At now 1000 an iat up to 5 ahead passes and 6 fails, while exp must be later than now. A
  // lifetime of 300 passes and 301 fails. With iat and exp both 1003 the other time rules hold, so
  // only the need for exp to exceed iat rejects it. For INT64_MIN, exp minus iat does not fit in
  // 64 signed bits, so a plain subtraction would overflow.
  const std::vector<Case> cases = {
      {"iat 1000, exp 1300", session(1000, 1300), ""},
      {"iat 1005", session(1005, 1300), ""},
      {"iat 1006", session(1006, 1300), kLifetime},
      {"exp 1000", session(900, 1000), kLifetime},
      {"exp 1001", session(1000, 1001), ""},
      {"exp 1301", session(1000, 1301), kLifetime},
      {"exp equal to iat", session(1003, 1003), kLifetime},
      {"lifetime beyond 64 bits", session(INT64_MIN, 1300), kLifetime},
      {"scope in another case", changed([](ActorSession& s) { s.scope = "Actor:session"; }),
       "actor session purpose mismatch"},
      {"scope with a trailing space", changed([](ActorSession& s) { s.scope = "actor:session "; }),
       "actor session purpose mismatch"},
      {"scope before project", changed([](ActorSession& s) { s.scope = ""; s.project_id = ""; }),
       "actor session purpose mismatch"},
      {"empty project", changed([](ActorSession& s) { s.project_id = ""; }), "project ID must not be empty"},
      {"long project", changed([](ActorSession& s) { s.project_id = std::string(65, 'p'); }),
       "project ID must be at most 64 bytes"},
      {"project with a slash", changed([](ActorSession& s) { s.project_id = "a/b"; }),
       "project ID contains unsupported characters"},
      {"sub of 128 bytes", changed([](ActorSession& s) { s.sub = std::string(128, 's'); }), ""},
      {"sub of 129 bytes", changed([](ActorSession& s) { s.sub = std::string(129, 's'); }), kIdentity},
      {"empty jti", changed([](ActorSession& s) { s.jti = ""; }), kIdentity},
      {"identity before lifetime", changed([](ActorSession& s) { s.jti = ""; s.exp = 0; }), kIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status valid = c.s.validate(1000);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().to_string();
    } else {
      // An error exists only on failure, so this must stop the test before error() is read below.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().to_string(), c.error);
    }
  }
}

TEST(ActorSessionJson, WrittenInOrderAndReadStrictly) {
  const std::string text = json::to_json(session());
  EXPECT_EQ(text,
            R"({"iss":"ostrel-control-plane","aud":"ostrel-invoke:session","sub":"user-9",)"
            R"("jti":"5f0e1d2c-3b4a-4968-8776-655443322110","projectId":"proj","scope":"actor:session",)"
            R"("iat":1000,"nbf":1000,"exp":1300})");
  auto read = json::read<ActorSession>(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, session());

  std::string extra = text;
  // Inserting at size minus one puts the field just before the closing brace, so the text stays
  // valid JSON and only the unknown field can be refused.
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  EXPECT_FALSE(json::read<ActorSession>(extra));
  std::string no_nbf = text;
  // The 11 characters include the trailing comma, which keeps the remaining object well formed.
  no_nbf.erase(no_nbf.find(R"("nbf":1000,)"), 11);
  auto missing = json::read<ActorSession>(no_nbf);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `nbf`"), std::string::npos);
  std::string audience_list = text;
  // The length 23 is the 21 characters of the audience plus its two quotes.
  audience_list.replace(audience_list.find(R"("ostrel-invoke:session")"), 23, R"(["ostrel-invoke:session"])");
  EXPECT_FALSE(json::read<ActorSession>(audience_list));
}

TEST(ActorSessionInvocation, GrantsEveryActorOfItsProjectOnly) {
  const ActorSession s = session();
  for (const actor::ActorKey& key : {actor::ActorKey{"proj", "counter", "a1"}, actor::ActorKey{"proj", "ledger", "x"}}) {
    auto grant = s.invocation(key, {"zeta", "alpha", "mid"});
    ASSERT_TRUE(grant) << grant.error().to_string();
    // The methods keep the order they were passed in, unsorted, and the grant expires with the
    // session at 1300.
    EXPECT_EQ(*grant, (auth::InvocationGrant{"user-9", "5f0e1d2c-3b4a-4968-8776-655443322110", 1300,
                                             {"zeta", "alpha", "mid"}}));
    EXPECT_EQ(json::to_json(*grant),
              R"({"subject":"user-9","grantId":"5f0e1d2c-3b4a-4968-8776-655443322110","expiresAt":1300,)"
              R"("methods":["zeta","alpha","mid"]})");
  }
  // "proj2" begins with "proj", so a prefix comparison would wrongly match.
  auto other = s.invocation(actor::ActorKey{"proj2", "counter", "a1"}, {"increment"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "actor session project mismatch");
  // This project differs only in case, so the comparison must be case-sensitive.
  auto prefix = s.invocation(actor::ActorKey{"Proj", "counter", "a1"}, {"increment"});
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().to_string(), "actor session project mismatch");
  auto none = s.invocation(actor::ActorKey{"proj", "counter", "a1"}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "actor has no published RPC methods");
  // With both faults present, the project mismatch is reported before the empty method list.
  auto mismatch_first = s.invocation(actor::ActorKey{"other", "counter", "a1"}, {});
  ASSERT_FALSE(mismatch_first);
  EXPECT_EQ(mismatch_first.error().to_string(), "actor session project mismatch");
}

}  // namespace session_test
}  // namespace
}  // namespace ostrel::control_plane::session
