// The fake storage gRPC service as a process of its own, for tests that
// span processes. It prints
//
//   port <P>
//
// on standard output once it listens, then serves the named buckets until
// SIGTERM or SIGINT. Commands on standard input (see
// support/fake_control.hpp; OP is create, takeover, append, read or
// remove):
//
//   fail <bucket> <op> <grpc code> <count>
//   hang <bucket> <op> <count>
//   delay <bucket> <op> <milliseconds> <count>
//   drop-answer <bucket> <count>
//   persist-short <bucket> <missing bytes>
//   cut-writes <bucket> <bytes>
//   damage <bucket> <object> <offset>
//   counters <bucket>       answers "write_streams=W read_streams=R deletes=D"
//   dump <file>             writes every object of the served buckets
//
//   fake_storage_grpc BUCKET...   (each "projects/_/buckets/<name>")
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/grpc_library.hpp"
#include "support/fake_control.hpp"
#include "support/fake_storage_grpc.hpp"

namespace ostrel::testing::fake_storage_grpc_main {

Result<std::string> run_command(FakeStorageGrpc& fake, const std::vector<std::string>& buckets,
                                const std::vector<std::string>& w) {
  const auto number = [&](std::size_t i) { return std::strtoull(w[i].c_str(), nullptr, 10); };
  const auto count = [&](std::size_t i) { return static_cast<int>(number(i)); };
  static const std::map<std::string, FakeStorageGrpc::Op> kOps{{"create", FakeStorageGrpc::Op::create},
                                                               {"takeover", FakeStorageGrpc::Op::takeover},
                                                               {"append", FakeStorageGrpc::Op::append},
                                                               {"read", FakeStorageGrpc::Op::read},
                                                               {"remove", FakeStorageGrpc::Op::remove}};
  const auto op = [&](std::size_t i) -> Result<FakeStorageGrpc::Op> {
    auto it = kOps.find(w[i]);
    if (it == kOps.end()) return fail("unknown operation " + w[i]);
    return it->second;
  };
  if (w[0] == "fail" && w.size() == 5) {
    fake.fail_next(w[1], TRY(op(2)), count(3), count(4));
  } else if (w[0] == "delay" && w.size() == 5) {
    fake.delay_next(w[1], TRY(op(2)), std::chrono::milliseconds(number(3)), count(4));
  } else if (w[0] == "hang" && w.size() == 4) {
    fake.hang_next(w[1], TRY(op(2)), count(3));
  } else if (w[0] == "drop-answer" && w.size() == 3) {
    fake.drop_answer_next(w[1], count(2));
  } else if (w[0] == "persist-short" && w.size() == 3) {
    fake.persist_short_next(w[1], number(2));
  } else if (w[0] == "cut-writes" && w.size() == 3) {
    fake.cut_writes_after(w[1], number(2));
  } else if (w[0] == "damage" && w.size() == 4) {
    fake.damage(w[1], w[2], number(3));
  } else if (w[0] == "counters" && w.size() == 2) {
    const FakeStorageGrpc::Counters c = fake.counters(w[1]);
    return "write_streams=" + std::to_string(c.write_streams) + " read_streams=" + std::to_string(c.read_streams) +
           " deletes=" + std::to_string(c.deletes);
  } else if (w[0] == "dump" && w.size() == 2) {
    FakeObjects objects;
    for (const std::string& bucket : buckets) objects[bucket] = fake.objects(bucket);
    if (!write_fake_objects(w[1], objects)) return fail("cannot write " + w[1]);
  } else {
    return fail("unknown command " + w[0] + " with " + std::to_string(w.size() - 1) + " arguments");
  }
  return std::string();
}

}  // namespace ostrel::testing::fake_storage_grpc_main

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before gRPC's threads start
  auto fake = ostrel::testing::FakeStorageGrpc::start();
  if (!fake) {
    std::fprintf(stderr, "fake_storage_grpc: cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::vector<std::string> buckets(argv + 1, argv + argc);
  for (const std::string& bucket : buckets) fake->add_bucket(bucket);
  const auto endpoint = fake->endpoint();
  std::printf("port %s\n", endpoint.substr(endpoint.rfind(':') + 1).c_str());
  std::fflush(stdout);
  std::mutex mu;
  std::thread control([&] {
    ostrel::testing::fake_control::serve(mu, [&](const std::vector<std::string>& words) {
      return ostrel::testing::fake_storage_grpc_main::run_command(*fake, buckets, words);
    });
  });
  control.detach();
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::lock_guard lock(mu);  // no command runs past this point
  fake.reset();
  ostrel::http::shutdown_grpc();
  std::fflush(stdout);
  std::_Exit(0);
}
