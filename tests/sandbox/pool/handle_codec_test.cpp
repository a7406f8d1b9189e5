/*
 * Checks how a spare's handle is turned into stored text and back, with and without a secret.
 * Encoding seals the control token when there is a secret and leaves the other fields readable.
 * The strict read fails when the token does not open, while the lenient read, which is also given
 * the row's name, returns the handle with an empty token. The same spare is used throughout, so
 * results can be compared whole.
 */
#include "sandbox/pool/handle_codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/text.hpp"

namespace ostrel::sandbox::pool {
namespace {
namespace handle_codec_test {

SpareHandle spare(std::string name = "qo-spare-1") {
  SpareHandle h;
  h.control_route = "http://10.0.0.7:7102";
  h.control_token = Secret("assign-bearer-0123456789abcdef0123456789");
  h.name = std::move(name);
  h.resource_id = "pod-7";
  h.route = "http://10.0.0.7:7101";
  h.canonical_region = "europe-west1-b";
  return h;
}

// No secret gives a codec that stores tokens unsealed.
HandleCodec codec(std::optional<Secret> secret) {
  auto c = HandleCodec::create(secret);
  EXPECT_TRUE(c) << c.error().to_string();
  return std::move(*c);
}

TEST(HandleCodec, SealsOnlyTheTokenAndKeepsTheStoredShape) {
  const HandleCodec sealing = codec(Secret("cluster secret"));
  ASSERT_TRUE(sealing.seals());
  const SpareHandle original = spare();
  auto stored = sealing.encode(original);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find(original.control_token.reveal()), std::string::npos);

  // Parsed with the member order kept, because the order of the stored fields is part of what is
  // checked.
  auto doc = json::parse_ordered(*stored);
  std::vector<std::string> members;
  for (const auto& [k, v] : doc.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"controlRoute", "controlToken", "name", "resourceId", "route",
                                               "canonicalRegion"}));
  EXPECT_TRUE(doc["controlToken"].get<std::string>().starts_with(kSealedTokenPrefix));
  EXPECT_EQ(doc["resourceId"], "pod-7");
  EXPECT_EQ(doc["name"], "qo-spare-1");

  auto strict = sealing.decode_strict(*stored);
  ASSERT_TRUE(strict) << strict.error().to_string();
  EXPECT_EQ(*strict, original);
  auto lenient = sealing.decode(original.name, *stored);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, original);
}

TEST(HandleCodec, TokensThatDoNotOpenFailTheStrictReadAndReadEmptyOtherwise) {
  const HandleCodec sealing = codec(Secret("cluster secret"));
  auto stored = sealing.encode(spare());
  ASSERT_TRUE(stored);
  auto doc = json::parse_ordered(*stored);
  const std::string sealed = doc["controlToken"];

  std::string tampered = sealed;
  // Always changes the last character: a final 'A' becomes 'B', and anything else becomes 'A'.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // Works on a copy of the stored document, so each case differs from the original only in its
  // token or name.
  auto with_token = [&](std::string token, std::string name = "qo-spare-1") {
    auto d = doc;
    d["controlToken"] = std::move(token);
    d["name"] = std::move(name);
    return json::dump_value(d);
  };
  struct Case {
    const char* what;
    // Held by reference, so the codecs must outlive the cases; they are declared before the loop
    // for that reason.
    const HandleCodec& codec;
    std::string stored;
  };
  const HandleCodec other_secret = codec(Secret("earlier secret"));
  const HandleCodec no_secret = codec(std::nullopt);
  for (const Case& c : {Case{"tampered", sealing, with_token(tampered)},
                        Case{"sealed for another spare", sealing, with_token(sealed, "qo-spare-2")},
                        Case{"earlier secret", other_secret, *stored}, Case{"no secret", no_secret, *stored}}) {
    auto strict = c.codec.decode_strict(c.stored);
    ASSERT_FALSE(strict) << c.what;
    EXPECT_EQ(strict.error().to_string(), "spare control token does not unseal") << c.what;
    // The error text must not carry the stored token, even in sealed form.
    EXPECT_EQ(strict.error().to_string().find(sealed), std::string::npos);

    auto lenient = c.codec.decode("row name", c.stored);
    ASSERT_TRUE(lenient) << c.what;
    EXPECT_TRUE(lenient->control_token.empty()) << c.what;
    // The loss is limited to the token, so cleanup can still identify the sandbox by its resource
    // ID.
    EXPECT_EQ(lenient->resource_id, "pod-7") << c.what;
  }
}

TEST(HandleCodec, PlainTokensAndNullHandlesReadAsTheyStand) {
  const HandleCodec sealing = codec(Secret("cluster secret"));
  const HandleCodec plain = codec(std::nullopt);
  EXPECT_FALSE(plain.seals());

  // Without a secret the token is stored as given, and a row written before
  // sealing reads as it stands with or without one.
  auto unsealed = plain.encode(spare());
  ASSERT_TRUE(unsealed);
  // Without a secret the stored text is exactly the handle's plain JSON form.
  EXPECT_EQ(*unsealed, to_json(spare()));
  // The sealing codec accepts a plain token even in the strict read, so rows stored before a
  // secret was set stay usable.
  for (const HandleCodec* c : {&sealing, &plain}) {
    auto read = c->decode_strict(*unsealed);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, spare());
  }

  // An empty token stays omitted.
  SpareHandle bare = spare();
  bare.control_token = Secret();
  // The empty route is left out of the stored text along with the empty token, so neither member
  // appears below.
  bare.control_route.clear();
  auto stored = sealing.encode(bare);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"name":"qo-spare-1","resourceId":"pod-7","route":"http://10.0.0.7:7101","canonicalRegion":"europe-west1-b"})");

  // A row without a stored handle reads as a handle that holds only the row's name.
  auto only_name = sealing.decode("qo-spare-9", std::nullopt);
  ASSERT_TRUE(only_name);
  SpareHandle expected;
  expected.name = "qo-spare-9";
  EXPECT_EQ(*only_name, expected);

  // Leniency covers only the token: text that is cut off and does not parse is an error here too.
  EXPECT_FALSE(sealing.decode("n", std::string("{\"name\":")));
}

}  // namespace handle_codec_test
}  // namespace
}  // namespace ostrel::sandbox::pool
