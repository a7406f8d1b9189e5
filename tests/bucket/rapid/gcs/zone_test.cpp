// GcsZone and GcsWriter over the fake storage gRPC service on loopback: the
// zone contract, the calls' shapes, the size checks, redirects, cancellation
// and the permits.
#include "bucket/rapid/gcs/zone.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "../log_zone_contract.hpp"
#include "support/fake_storage_grpc.hpp"
#include "bucket/gcs.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/prepared.hpp"
#include "bucket/rapid/store.hpp"
#include "support/grpc_library.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::bucket::rapid::gcs {
namespace {

using testing::FakeStorageGrpc;

// One fake and one channel for the whole program, gone before gRPC stops.
struct Process {
  std::unique_ptr<FakeStorageGrpc> fake;
  std::shared_ptr<const StorageChannel> channel;
};
// The service is started first because the channel needs its endpoint. The function-local static
// makes both once, on the first call, and hands the same pair to every later caller.
Process& process() {
  static Process p = [] {
    Process made;
    made.fake = FakeStorageGrpc::start();
    auto channel = open_storage_channel({.emulator = made.fake->endpoint()});
    EXPECT_TRUE(channel) << channel.error().to_string();
    made.channel = *channel;
    return made;
  }();
  return p;
}
// Googletest owns the registered environment and runs its TearDown after the last test, while
// statics are still alive. The channel is let go before the service it points to.
class StopFake : public ::testing::Environment {
 public:
  void TearDown() override {
    process().channel.reset();
    process().fake.reset();
  }
};
::testing::Environment* const kStopFake = ::testing::AddGlobalTestEnvironment(new StopFake);

// All tests share one fake, but its counters and most faults are kept per bucket. A new name from
// the counter therefore keeps one test's streams and leftover faults out of the next test's
// numbers.
std::string fresh_bucket() {
  static std::atomic<int> next{0};
  std::string bucket = "projects/_/buckets/zone-" + std::to_string(next++);
  process().fake->add_bucket(bucket);
  return bucket;
}

// The semaphore is passed by value, yet copies share one count: tests keep their own copy and
// watch available() on it, or give copies to two zones to make them compete.
std::shared_ptr<GcsZone> make_zone(const std::string& bucket, async::Semaphore permits = async::Semaphore(2),
                                   CallCredentials credentials = {}) {
  return std::make_shared<GcsZone>(bucket, process().channel, std::move(credentials), std::move(permits));
}

}  // namespace
}  // namespace ostrel::bucket::rapid::gcs

namespace ostrel::bucket::rapid::contract {
// Each call of the factory makes a new bucket, so every contract test starts with an empty zone.
// The second member lets the contract finalize an object from the service's side, which goes
// through the fake and not through the zone; it captures the bucket name by value because it
// outlives the factory call.
INSTANTIATE_TEST_SUITE_P(Grpc, LogZoneContract,
                         ::testing::Values(LogZoneFactory{"grpc",
                                                          [] {
                                                            const auto bucket = gcs::fresh_bucket();
                                                            return ZoneUnderTest{
                                                                gcs::make_zone(bucket),
                                                                [bucket](const std::string& name) {
                                                                  gcs::process().fake->finalize(bucket, name);
                                                                }};
                                                          }}),
                         [](const auto& info) { return info.param.name; });
}  // namespace ostrel::bucket::rapid::contract

namespace ostrel::bucket::rapid::gcs {
namespace {

// Gives each test its own bucket and a zone with two permits over the shared fake. The helpers run
// one coroutine to its end on runtime_ and turn the payload into plain strings, so that test
// bodies read as straight-line code.
class GcsZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = fresh_bucket();
    zone_ = make_zone(bucket_);
  }
  // The routing errors are asked for without a bucket, so this covers the requests of every zone a
  // test made, not only zone_. The streamed front() is evaluated only if the expectation failed,
  // so it is not called on an empty list.
  void TearDown() override { EXPECT_TRUE(fake().routing_errors().empty()) << fake().routing_errors().front(); }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }
  FakeStorageGrpc& fake() { return *process().fake; }
  FakeStorageGrpc::Counters counters() { return fake().counters(bucket_); }

  // A failed open is recorded but does not end the test, since a helper that returns a value
  // cannot use ASSERT. The caller then gets an empty OpenedReplica, which is why the redirect
  // tests check the writer before using it.
  OpenedReplica open(const std::string& name) {
    auto opened = run(zone_->open(name));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? std::move(*opened) : OpenedReplica{};
  }
  // The result is the object's whole persisted size after the append, not the number of bytes just
  // added: appending 5 bytes to an object of 10 gives 15.
  Result<std::uint64_t> append(LogWriter& writer, std::string_view bytes) {
    return run(writer.append_and_flush(payload::Bytes::copy_of(bytes)));
  }
  Result<std::string> read(const Replica& replica, bool fenced) {
    auto bytes = run(zone_->read(replica, fenced));
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->view());
  }
  Result<std::string> range(const Replica& replica, std::uint64_t offset, std::uint64_t length) {
    auto bytes = run(zone_->read_range(replica, offset, length));
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->view());
  }
  // A success has a text too, so the result can be compared directly with an expected message, as
  // the settings test does.
  static std::string message(const auto& result) { return result ? "(success)" : result.error().to_string(); }

  // Declared before zone_ and so destroyed after it: the runtime is still there when the zone
  // goes.
  async::Runtime runtime_{async::RuntimeOptions{.io_threads = 2}};
  std::string bucket_;
  std::shared_ptr<GcsZone> zone_;
};

TEST_F(GcsZoneTest, ASecondCreateFailsWithThePreconditionAndCreatesNothing) {
  OpenedReplica first = open("a.segment");
  ASSERT_EQ(append(*first.writer, "abc"), 3u);
  // Taken after the first open and append, so the one extra stream counted below belongs to the
  // second create alone.
  const auto streams = counters().write_streams;
  auto again = run(zone_->open("a.segment"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().grpc_code(), static_cast<int>(http::GrpcCode::failed_precondition)) << message(again);
  EXPECT_EQ(counters().write_streams, streams + 1) << "one attempt, no retry";
  EXPECT_EQ(fake().generation(bucket_, "a.segment"), first.replica.generation);
  EXPECT_EQ(fake().content(bucket_, "a.segment"), "abc");
}

TEST_F(GcsZoneTest, AppendsGoOutInChunksAndEitherFormOfThePersistedSizeIsAccepted) {
  for (bool as_resource : {false, true}) {
    SCOPED_TRACE(as_resource ? "resource.size" : "persisted_size");
    // Set before the open, so the chosen form of the size is in force for the whole life of this
    // object's stream.
    fake().answer_size_as_resource(bucket_, as_resource);
    const std::string name = as_resource ? "r.segment" : "p.segment";
    OpenedReplica opened = open(name);
    EXPECT_EQ(append(*opened.writer, "0123456789"), 10u);
    EXPECT_EQ(append(*opened.writer, "abcde"), 15u);
    // Counting from here leaves out the two small appends. 5 MiB then goes out as 2 + 2 + 1 MiB,
    // three chunks, and the reported size is 15 + 5242880 = 5242895.
    const auto before = counters().chunks_received;
    const std::string big(5 * 1024 * 1024, 'z');
    EXPECT_EQ(append(*opened.writer, big), 15u + big.size());
    EXPECT_EQ(counters().chunks_received - before, 3) << "5 MiB in chunks of at most 2 MiB";
    EXPECT_EQ(fake().content(bucket_, name), "0123456789abcde" + big);
    EXPECT_EQ(read(opened.replica, false), "0123456789abcde" + big) << "read back in 2 MiB chunks";
  }
}

TEST_F(GcsZoneTest, AFencedReadOfAnEmptyObjectOpensNoReadStream) {
  OpenedReplica opened = open("empty.segment");
  // A fenced read takes the size from its takeover first. With a size of 0 there is nothing left
  // to fetch, so the answer is complete without a read stream.
  EXPECT_EQ(read(opened.replica, true), "");
  EXPECT_EQ(counters().read_streams, 0);
}

TEST_F(GcsZoneTest, SizesThatDisagreeWithTheDataGiveTheirMessages) {
  OpenedReplica opened = open("s.segment");
  ASSERT_EQ(append(*opened.writer, "0123456789"), 10u);
  opened.writer.reset();
  // Each case pairs a fault with the operation that has to notice it. The object holds ten bytes,
  // so a reported size of 11 leaves one byte missing, while a reported size of 9 with one extra
  // byte overruns. The range cases ask for 5 bytes from offset 2 and get too few or too many.
  struct Case {
    const char* what;
    // Both steps are stored as functions so that building the table touches nothing; the loop sets
    // the fault first and only then runs the operation.
    std::function<void()> fault;
    std::function<Result<std::string>()> op;
    const char* expected;
  } cases[] = {
      {"the descriptor claims one byte more", [&] { fake().report_read_size(bucket_, 11); },
       [&] { return read(opened.replica, false); }, "incomplete fenced log read"},
      {"the data runs one byte past the descriptor's size",
       [&] {
         fake().report_read_size(bucket_, 9);
         fake().overlong_reads(bucket_, 1);
       },
       [&] { return read(opened.replica, false); }, "log read exceeded persisted size"},
      {"size and takeover size differ", [&] { fake().report_read_size(bucket_, 11); },
       [&] { return read(opened.replica, true); }, "incomplete fenced log read"},
      {"a negative size", [&] { fake().report_read_size(bucket_, -1); }, [&] { return read(opened.replica, false); },
       "invalid log segment size"},
      {"a short range", [&] { fake().cut_reads_after(bucket_, 3); }, [&] { return range(opened.replica, 2, 5); },
       "incomplete Rapid range"},
      {"an over-long range", [&] { fake().overlong_reads(bucket_, 1); }, [&] { return range(opened.replica, 2, 5); },
       "Rapid range exceeded requested length"},
      {"a chunk with a wrong crc32c", [&] { fake().corrupt_read_checksums(bucket_, true); },
       [&] { return range(opened.replica, 0, 4); }, "crc32c mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    auto result = c.op();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find(c.expected), std::string::npos) << result.error().to_string();
    // These faults stay in force until cleared, unlike the ones whose names end in next. All four
    // are reset whichever was set, so a case meets only its own fault and the checks after the
    // loop meet none.
    fake().report_read_size(bucket_, std::nullopt);
    fake().cut_reads_after(bucket_, std::nullopt);
    fake().overlong_reads(bucket_, 0);
    fake().corrupt_read_checksums(bucket_, false);
  }
  EXPECT_EQ(range(opened.replica, 0, 0), "") << "a zero length reads nothing";
  EXPECT_EQ(read(opened.replica, true), "0123456789") << "and the object is whole";
}

TEST_F(GcsZoneTest, DeleteOfAGoneObjectSucceedsAndOfARecreatedOneFailsAndKeepsIt) {
  OpenedReplica old = open("d.segment");
  old.writer.reset();
  EXPECT_TRUE(run(zone_->remove(old.replica)));
  EXPECT_TRUE(run(zone_->remove(old.replica))) << "NOT_FOUND counts as deleted";
  // The name now belongs to a new generation, while old.replica still carries the first one. The
  // delete below is bound to that older generation, so the service refuses it and the new object
  // stays.
  OpenedReplica renewed = open("d.segment");
  ASSERT_EQ(append(*renewed.writer, "new"), 3u);
  auto refused = run(zone_->remove(old.replica));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().grpc_code(), static_cast<int>(http::GrpcCode::failed_precondition));
  EXPECT_EQ(fake().content(bucket_, "d.segment"), "new");
}

TEST_F(GcsZoneTest, RedirectsAreFollowedOnlyWhileOpening) {
  // Two redirects are within the limit, so this open has to succeed by following both. The append
  // afterwards shows that the stream reached in the end is usable.
  fake().redirect_next(bucket_, "route-7", 2);
  OpenedReplica opened = open("redirected.segment");
  ASSERT_NE(opened.writer, nullptr);
  const auto tokens = fake().routing_tokens();
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "route-7"), tokens.end());
  EXPECT_EQ(append(*opened.writer, "ok"), 2u);

  // One more than the limit of three: the first attempt and three followed redirects are all
  // turned away, and the open gives up with an error.
  fake().redirect_next(bucket_, "route-8", GcsZone::kMaxRedirects + 1);
  EXPECT_FALSE(run(zone_->open("never.segment"))) << "at most three redirects";
  // A count of 0 takes back whatever is left of the redirects, so that the steps below meet only
  // their own fault.
  fake().redirect_next(bucket_, "", 0);

  // Read after the refused open, whose attempts would otherwise count as reopens of the writer
  // checked below.
  const auto streams = counters().write_streams;
  fake().redirect_on_data_next(bucket_, "route-9");
  auto moved = append(*opened.writer, "data");
  ASSERT_FALSE(moved) << "a redirect after data is an error";
  EXPECT_EQ(moved.error().grpc_code(), static_cast<int>(http::GrpcCode::aborted));
  EXPECT_FALSE(append(*opened.writer, "more")) << "the broken writer stays broken";
  EXPECT_EQ(counters().write_streams, streams) << "and is never reopened";
}

TEST_F(GcsZoneTest, ARedirectedCreateGoesOnWithItsWriteHandleOnTheGenerationItMade) {
  // Here the first stream creates the object and is redirected only afterwards. A second plain
  // create would fail on the precondition, as the object already exists, so the follow-up has to
  // continue the object that was made.
  fake().redirect_after_create_next(bucket_, "route-c");
  OpenedReplica opened = open("handled.segment");
  ASSERT_NE(opened.writer, nullptr);
  EXPECT_EQ(opened.replica.generation, fake().generation(bucket_, "handled.segment")) << "the generation made first";
  // One stream made the object and was redirected, the other went on from there. The append below
  // uses the second and opens no third.
  EXPECT_EQ(counters().write_streams, 2);
  const auto tokens = fake().routing_tokens();
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "route-c"), tokens.end());
  EXPECT_EQ(append(*opened.writer, "abc"), 3u);
  EXPECT_EQ(read(opened.replica, true), "abc") << "a takeover still needs no handle";
}

TEST_F(GcsZoneTest, ReadRedirectsAreFollowedWithTheirTokenAndHandleAtMostThreeTimes) {
  OpenedReplica opened = open("read-redirect.segment");
  ASSERT_EQ(append(*opened.writer, "0123456789"), 10u);
  // The three ways of reading are put through the same redirects, since each has to carry the
  // token and the handle along and still give exactly the bytes asked for.
  struct Case {
    const char* name;
    std::function<Result<std::string>()> read;
    const char* expected;
  } cases[] = {
      {"read", [&] { return read(opened.replica, false); }, "0123456789"},
      {"fenced", [&] { return read(opened.replica, true); }, "0123456789"},
      {"range", [&] { return range(opened.replica, 2, 5); }, "23456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto streams = counters().read_streams;
    // The route name differs from case to case because the token lists belong to the whole fake
    // and keep the entries of earlier cases. Only a name of its own makes the count below exact.
    fake().redirect_reads_next(bucket_, std::string("route-") + c.name, GcsZone::kMaxRedirects);
    EXPECT_EQ(c.read(), c.expected);
    // Three redirects followed make four streams, the last of which delivers the data. The first
    // attempt knows no token yet, so the token appears in three read specs and not in four.
    EXPECT_EQ(counters().read_streams, streams + GcsZone::kMaxRedirects + 1);
    const auto tokens = fake().read_spec_tokens();
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), std::string("route-") + c.name), GcsZone::kMaxRedirects);
    const auto headers = fake().routing_tokens();
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::string("route-") + c.name), headers.end());
    const auto handles = fake().read_spec_handles();
    ASSERT_FALSE(handles.empty());
    // Each redirect hands out a handle numbered after its stream, and the next attempt sends the
    // latest one. The first case starts at 0 streams, so its fourth stream sends "read-handle-3";
    // the second starts at 4 and ends with "read-handle-7".
    EXPECT_EQ(handles.back(), "read-handle-" + std::to_string(streams + GcsZone::kMaxRedirects));
  }
  fake().redirect_reads_next(bucket_, "route-x", GcsZone::kMaxRedirects + 1);
  auto refused = read(opened.replica, false);
  ASSERT_FALSE(refused) << "a fourth redirect is not followed";
  EXPECT_EQ(refused.error().grpc_code(), static_cast<int>(http::GrpcCode::aborted)) << message(refused);
  fake().redirect_reads_next(bucket_, "", 0);
}

TEST_F(GcsZoneTest, AFailedAppendLeavesTheWriterFailedAndIsNeverRetried) {
  // The append fails in all three cases, but the object ends up different: after the lost answer
  // the bytes are there, after the other two faults they are not. The writer cannot tell these
  // apart from its side, so sending the bytes again could store them twice.
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* persisted;  // what the object holds afterwards
  } cases[] = {
      {"lost.segment", [&] { fake().drop_answer_next(bucket_); }, "landed"},
      {"cut.segment", [&] { fake().cut_writes_after(bucket_, 3); }, ""},
      {"refused.segment", [&] { fake().fail_next(bucket_, FakeStorageGrpc::Op::append, 14); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedReplica opened = open(c.name);
    // Counted after the open and before the fault, so any further write stream would have to be a
    // reopen or a retry by the failed writer.
    const auto streams = counters().write_streams;
    c.fault();
    EXPECT_FALSE(append(*opened.writer, "landed"));
    EXPECT_EQ(fake().content(bucket_, c.name), c.persisted);
    EXPECT_FALSE(append(*opened.writer, "again")) << "the failed writer stays failed";
    EXPECT_EQ(counters().write_streams, streams) << "no reopen, no retry";
    // The fenced read is how the true contents are found out after a failed append: it takes the
    // object over and reads what was really persisted.
    EXPECT_EQ(read(opened.replica, true), c.persisted);
  }
}

TEST_F(GcsZoneTest, AHangingReadCutByTheBoundFreesItsPermitAndIsCancelled) {
  // With a single permit the second read can run only if the first gives its permit back when it
  // times out.
  async::Semaphore permits(1);
  auto zone = make_zone(bucket_, permits);
  OpenedReplica opened = open("h.segment");
  ASSERT_EQ(append(*opened.writer, "bytes"), 5u);
  fake().hang_next(bucket_, FakeStorageGrpc::Op::read);
  using namespace boost::asio::experimental::awaitable_operators;
  // The zone and the replica are parameters and not captures, so the coroutine's frame holds its
  // own copies of both.
  auto both = run([](std::shared_ptr<GcsZone> z, Replica r) -> boost::asio::awaitable<std::pair<bool, std::string>> {
    // Both reads run at once, and the left one starts first and takes the permit. Its timeout
    // comes back as an error Result, not as an exception, so && does not cancel the other side,
    // which goes on to get the freed permit.
    auto [hung, waited] = co_await (with_timeout(z->read_range(r, 0, 5), std::chrono::milliseconds(50)) &&
                                    with_timeout(z->read(r, false)));
    co_return std::pair{!hung && hung.error().to_string() == kLogOperationTimedOut,
                        waited ? std::string(waited->view()) : waited.error().to_string()};
  }(zone, opened.replica));
  EXPECT_TRUE(both.first) << "the hanging read timed out";
  EXPECT_EQ(both.second, "bytes") << "the waiting read got the permit";
  // The service sees the cancellation in its own time, so the test waits for it here and does not
  // just look once.
  fake().wait_cancelled(bucket_, 1);
  EXPECT_EQ(permits.available(), 1u);
}

// A reader that stops taking data holds the service back: the stream keeps
// a few messages for it, and gRPC's flow control then stops the sender, so
// a segment read never piles up in memory. Once the reader goes on, the
// whole object arrives, in order.
TEST_F(GcsZoneTest, AStalledReaderHoldsTheReadStreamBack) {
  constexpr std::size_t kMessage = 32 * 1024;
  std::string big(16 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, which does not divide the message size. Neighbouring
  // messages therefore differ, the first starting with 0 and the second with 138, and a swapped or
  // missing message shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  OpenedReplica opened = open("big.segment");
  ASSERT_EQ(append(*opened.writer, big), big.size());
  opened.writer.reset();
  fake().read_in_chunks_of(bucket_, kMessage);
  // 16 MiB in messages of 32 KiB makes 512. A window of 4 MiB holds 128 of them, well below the
  // bound of 256 checked further down.
  const int total = static_cast<int>(big.size() / kMessage);

  // The reader's one io thread is held once the first data went out.
  async::Runtime reader(async::RuntimeOptions{.io_threads = 1});
  std::promise<void> go_on;
  std::shared_future<void> held = go_on.get_future().share();
  // The read blocks a thread of its own, which leaves the test thread free to hold the reader up
  // and to watch the service meanwhile.
  auto reading = std::async(std::launch::async, [&] { return reader.block_on(zone_->read(opened.replica, false)); });
  fake().wait_read_chunks(bucket_, 1);
  // The handler blocks the runtime's only io thread, so the reading coroutine cannot resume and
  // take more data. It is posted after the first chunk went out; any earlier and the stream might
  // never have been opened.
  boost::asio::post(reader.executor(), [held] { held.wait(); });
  const int sent = fake().read_chunks_once_quiet(bucket_, std::chrono::milliseconds(300));
  // The stream's window (4 MiB) and its few messages of read-ahead: about a
  // quarter of the object.
  EXPECT_LT(sent, total / 2) << "the sender was not held back";
  // This has to come before reading.get(), since the read cannot finish while its io thread is
  // held. The check above is an EXPECT, so control gets here even if it fails; returning early
  // would wait forever in the destructor of reading.
  go_on.set_value();
  Result<payload::Bytes> read = reading.get();
  ASSERT_TRUE(read) << read.error().to_string();
  // The comparison below walks the full length of big through both buffers, so the sizes have to
  // be equal before it may run.
  ASSERT_EQ(read->size(), big.size());
  const auto mismatch = std::mismatch(big.begin(), big.end(), read->view().begin());
  EXPECT_EQ(mismatch.first, big.end()) << "the object arrived whole and in order; first difference at "
                                       << (mismatch.first - big.begin());
  fake().read_in_chunks_of(bucket_, 0);
}

TEST_F(GcsZoneTest, ReadsOfTwoZonesShareTwoPermits) {
  async::Semaphore permits(2);
  const std::string other = fresh_bucket();
  auto a = make_zone(bucket_, permits);
  auto b = make_zone(other, permits);
  auto opened_a = run(a->open("a.segment"));
  auto opened_b = run(b->open("b.segment"));
  ASSERT_TRUE(opened_a && opened_b);
  ASSERT_TRUE(run(opened_a->writer->append_and_flush(payload::Bytes::copy_of("aa"))));
  ASSERT_TRUE(run(opened_b->writer->append_and_flush(payload::Bytes::copy_of("bb"))));
  // Set after the opens and appends, one for each bucket, so that the first read of each zone
  // hangs while holding its permit.
  fake().hang_next(bucket_, FakeStorageGrpc::Op::read);
  fake().hang_next(other, FakeStorageGrpc::Op::read);
  using namespace boost::asio::experimental::awaitable_operators;
  // Two hanging reads hold both permits; a third read, of either zone,
  // waits and never opens its stream. Ending the check cancels the two.
  auto check = [&]() -> boost::asio::awaitable<std::string> {
    // The two waits block their thread, so they run outside the coroutine's io threads, where the
    // hanging reads still have to make progress. Once both streams are open, both permits are
    // taken.
    co_await async::spawn_blocking([&] {
      fake().wait_read_streams(bucket_, 1);
      fake().wait_read_streams(other, 1);
    });
    if (permits.available() != 0) co_return "a permit is still free";
    auto third = co_await with_timeout(a->read(opened_a->replica, false), std::chrono::milliseconds(50));
    if (third) co_return "a third read ran";
    // The one stream counted is the hanging read of the same zone; a second would mean that the
    // third read opened its stream before it had a permit.
    if (fake().counters(bucket_).read_streams != 1) co_return "the third read opened a stream";
    co_return "";
  };
  auto outcome = run([&]() -> boost::asio::awaitable<std::string> {
    // The first of the three to finish decides the result and the other two are cancelled. Index 2
    // is the check, so another index means that a read which should hang came to an end.
    auto done = co_await (a->read(opened_a->replica, false) || b->read(opened_b->replica, true) || check());
    co_return done.index() == 2 ? std::get<2>(done) : std::string("a hanging read ended");
  }());
  EXPECT_EQ(outcome, "");
  fake().wait_cancelled(bucket_, 1);
  fake().wait_cancelled(other, 1);
  EXPECT_EQ(permits.available(), 2u);
  // The hang applied to one read only, so with the permits back the same zone reads normally
  // again.
  EXPECT_EQ(run(a->read(opened_a->replica, false)).value().view(), "aa");
}

TEST_F(GcsZoneTest, MetadataIsCheckedBeforeAnyCallAndTokensStayOutOfErrors) {
  auto with_token = [](std::string token) -> CallCredentials {
    return [token]() -> boost::asio::awaitable<Result<http::Metadata>> {
      co_return http::Metadata{{"authorization", "Bearer " + token}};
    };
  };
  auto good = make_zone(bucket_, async::Semaphore(2), with_token("ya29.secret-token"));
  auto opened = run(good->open("t.segment"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The list belongs to the whole fake and may hold entries from other zones, so only the latest
  // one is compared.
  const auto seen = fake().authorizations();
  EXPECT_EQ(seen.back(), "Bearer ya29.secret-token");

  // A line break is not allowed in a metadata value, so this token has to be refused on the
  // client's side.
  auto bad = make_zone(bucket_, async::Semaphore(2), with_token("ya29.bad\ntoken"));
  const auto before = counters();
  auto refused = run(bad->open("u.segment"));
  ASSERT_FALSE(refused);
  // Looking for the token's prefix alone also catches an error text that quotes just a part of it.
  EXPECT_EQ(refused.error().to_string().find("ya29"), std::string::npos) << refused.error().to_string();
  // The replica comes from the zone with the good token and does exist, so the credentials are the
  // only reason left for the read and the delete to fail.
  auto read_refused = run(bad->read(opened->replica, false));
  ASSERT_FALSE(read_refused);
  EXPECT_FALSE(run(bad->remove(opened->replica)));
  EXPECT_EQ(counters().write_streams, before.write_streams) << "nothing reached the service";
  EXPECT_EQ(counters().read_streams, before.read_streams);
  EXPECT_EQ(counters().deletes, before.deletes);
}

TEST_F(GcsZoneTest, ZonesOverSharedClientsUseTheProcessChannelAndTheClientsPermits) {
  testing::ScopedEnv emulator(kEmulatorVariable, fake().endpoint());
  // with_clients takes the short bucket name and puts the resource prefix in front itself, as the
  // check on bucket() shows.
  const std::string name = bucket_.substr(std::string_view("projects/_/buckets/").size());
  bucket::GcsClients clients{.permits = std::make_shared<const async::Semaphore>(1)};
  auto zone = GcsZone::with_clients(name, clients);
  EXPECT_EQ(zone->bucket(), bucket_);
  auto opened = run(zone->open("c.segment"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_EQ(run(opened->writer->append_and_flush(payload::Bytes::copy_of("abc"))), 3u);
  // Takes the only permit, so that a read through the zone must wait if it really uses the
  // clients' semaphore and not one of its own.
  auto held = clients.permits->try_acquire();
  ASSERT_TRUE(held);
  auto blocked = run(with_timeout(zone->read(opened->replica, false), std::chrono::milliseconds(50)));
  ASSERT_FALSE(blocked) << "the read waits for the clients' permit";
  EXPECT_EQ(counters().read_streams, 0);
  held.reset();
  auto read = run(zone->read(opened->replica, false));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->view(), "abc");
}

// A stream keeps its channel: with every other owner gone its writes still
// go out, and the channel closes when the stream's call has ended.
TEST_F(GcsZoneTest, AnOpenStreamKeepsItsChannelAfterEveryOtherOwnerLetsGo) {
  // A channel of the test's own, because the shared one in process() has another owner that would
  // keep it alive to the end.
  auto channel = open_storage_channel({.emulator = fake().endpoint()});
  ASSERT_TRUE(channel) << channel.error().to_string();
  std::weak_ptr<const StorageChannel> watch = *channel;
  auto zone = std::make_shared<GcsZone>(bucket_, *channel, CallCredentials{}, async::Semaphore(2));
  // Assigning an error replaces the value inside the Result and so drops this reference; the
  // zone's goes with the reset further down.
  channel = fail("dropped");
  auto opened = run(zone->open("kept.segment"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  zone.reset();
  EXPECT_FALSE(watch.expired()) << "the writer's stream holds its channel";
  auto size = append(*opened->writer, "hello");
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, 5u);
  // The stream was the last owner. The check below does not wait, so the channel has to be gone by
  // the time this returns.
  opened->writer.reset();
  EXPECT_TRUE(watch.expired());
}

// The process's channel, let go of at exit, ends with its last user; the
// next use opens another.
TEST_F(GcsZoneTest, AReleasedProcessChannelEndsWithItsLastUserAndTheNextUseOpensAnother) {
  testing::ScopedEnv emulator(kEmulatorVariable, fake().endpoint());
  auto first = process_storage_channel();
  ASSERT_TRUE(first) << first.error().to_string();
  auto again = process_storage_channel();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->get(), first->get());
  // Drops the second reference, and the release below drops the one kept for the process. What
  // remains is first alone, hence a use count of 1.
  again = fail("dropped");
  release_process_storage_channel();
  EXPECT_EQ(first->use_count(), 1);
  auto next = process_storage_channel();
  ASSERT_TRUE(next) << next.error().to_string();
  // first still holds the old channel, so its address cannot be reused and two different pointers
  // do mean two channels.
  EXPECT_NE(next->get(), first->get());
}

// The store over shared clients: the settings are checked before anything
// is made, no request is sent, and an actor's first segment is created in
// both zones ahead of any put.
TEST_F(GcsZoneTest, TheStoreChecksItsSettingsAndPreparesTheActorsFirstSegment) {
  testing::ScopedEnv emulator(kEmulatorVariable, fake().endpoint());
  const std::string second = fresh_bucket();
  const auto short_name = [](const std::string& resource) {
    return resource.substr(std::string_view("projects/_/buckets/").size());
  };
  const auto rapid = [&](ArchiveBatchConfig batch) {
    return PersistenceConfig{RapidPersistence{{{short_name(bucket_), "us-central1-a"}, {short_name(second), "us-central1-b"}}, "archive", batch}};
  };
  const bucket::GcsClients clients{.permits = std::make_shared<const async::Semaphore>(2)};
  // This is 8388608 below the largest 64-bit value. The cases use it as the last batch size
  // accepted and refuse one byte more.
  const std::uint64_t max_bytes = 18'446'744'073'701'163'007ull;
  struct Case {
    const char* name;
    PersistenceConfig config;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"local", PersistenceConfig{LocalPersistence{}}, "append-log persistence configuration required"},
      {"smallest batch", rapid({1, 10000}), "ok"},
      {"largest batch", rapid({max_bytes, 10000}), "ok"},
      {"batch too large", rapid({max_bytes + 1, 10000}),
       "archive batch bytes must be positive and leave room for one record"},
      {"shortest interval", rapid({16777216, 1}), "ok"},
      {"no interval", rapid({16777216, 0}), "archive batch interval must be positive and representable"},
  };
  async::CancellationToken cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = RapidSnapshots::gcs(runtime_.executor(), c.config, clients, cancel, std::nullopt);
    EXPECT_EQ(message(built), c.error == std::string("ok") ? "(success)" : c.error);
    if (built) {
      EXPECT_FALSE((*built)->log()->take_prepared()) << "nothing prepared without an actor";
      // The zones keep the order of the configuration, so the second bucket has to be at index 1.
      EXPECT_EQ((*built)->log()->zones[1]->bucket(), second);
    }
  }
  EXPECT_EQ(counters().write_streams, 0) << "construction sends nothing";

  const actor::ActorKey actor{"demo", "counter", "a1"};
  auto built = RapidSnapshots::gcs(runtime_.executor(), rapid({}), clients, cancel, actor);
  ASSERT_TRUE(built) << built.error().to_string();
  std::shared_ptr<Prepared> prepared = (*built)->log()->take_prepared();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->prefix(), log_prefix(actor).value());
  // The segment is created in the background, so the task is joined before the objects are looked
  // up in the fake. The result has two layers, and both have to hold a value.
  auto objects = run(prepared->task().join());
  ASSERT_TRUE(objects && *objects);
  for (const std::string& zone : {bucket_, second})
    EXPECT_EQ(fake().content(zone, prepared->object_name()), "") << zone << ": created, still empty";
  cancel.cancel();
}

TEST_F(GcsZoneTest, TheFakeServesNoOtherMethodAndEchoesForBaselines) {
  grpc::GenericStub stub(grpc_channel(*process().channel));
  auto call = [&](const char* method) {
    grpc::ClientContext context;
    grpc::Slice slice(std::string("ping"));
    grpc::ByteBuffer request(&slice, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status status) { done.set_value(std::move(status)); });
    // Blocks until the callback has set the status. The context, the request and the response are
    // locals that gRPC uses until then, so the lambda must not return earlier.
    return done.get_future().get();
  };
  EXPECT_EQ(call("/google.storage.v2.Storage/GetBucket").error_code(), grpc::StatusCode::UNIMPLEMENTED)
      << "bucket metadata stays on the JSON API";
  EXPECT_TRUE(call(FakeStorageGrpc::kEchoMethod).ok());
}

TEST(StorageChannel, AnEmulatorMustBeOnLoopback) {
  // Besides hosts away from loopback, a loopback address without a port and an empty string are
  // refused as well; the same address is accepted below once it has a port.
  for (const char* host : {"10.0.0.5:9000", "storage.example.com:443", "127.0.0.1", ""}) {
    auto channel = open_storage_channel({.emulator = std::string(host)});
    EXPECT_FALSE(channel) << host;
  }
  for (const char* host : {"127.0.0.1:9", "localhost:9", "[::1]:9"}) EXPECT_TRUE(open_storage_channel({.emulator = std::string(host)})) << host;
}

}  // namespace
}  // namespace ostrel::bucket::rapid::gcs
