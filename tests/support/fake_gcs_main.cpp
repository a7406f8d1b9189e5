// The fake Cloud Storage JSON API (test::FakeGcs) as a process of its own,
// for tests that span processes. It prints
//
//   port <P>
//
// on standard output once it listens (the emulator host is 127.0.0.1:<P>),
// then serves until SIGTERM or SIGINT. Commands on standard input (see
// support/fake_control.hpp):
//
//   fail <count> <status>        the next requests are answered <status>
//   delay <milliseconds> <count> the next requests are held that long
//   drop-after-write             the next write is applied, its answer lost
//   metadata <bucket> <json>     the bucket's metadata resource from now on
//   put <bucket> <name> <hex>    stores an object
//   dump <file>                  writes every object to <file>
//
//   fake_gcs
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/text.hpp"
#include "support/fake_control.hpp"
#include "support/fake_gcs.hpp"

namespace ostrel::testing::fake_gcs_main {

Result<std::string> run_command(test::FakeGcs& gcs, const std::vector<std::string>& w) {
  const auto number = [&](std::size_t i) { return std::strtoll(w[i].c_str(), nullptr, 10); };
  if (w[0] == "fail" && w.size() == 3) {
    gcs.fail_next(static_cast<int>(number(1)), static_cast<int>(number(2)));
  } else if (w[0] == "delay" && w.size() == 3) {
    gcs.delay_next(std::chrono::milliseconds(number(1)), static_cast<int>(number(2)));
  } else if (w[0] == "drop-after-write" && w.size() == 1) {
    gcs.drop_after_next_write();
  } else if (w[0] == "metadata" && w.size() == 3) {
    nlohmann::json metadata = json::parse_value_or_discarded(w[2]);
    if (metadata.is_discarded()) return fail("metadata is not JSON: " + w[2]);
    gcs.set_bucket_metadata(w[1], std::move(metadata));
  } else if (w[0] == "put" && w.size() == 4) {
    auto bytes = fake_control::bytes_of_hex(w[3]);
    if (!bytes) return fail("put: bytes are not hexadecimal");
    gcs.put(w[1], w[2], std::move(*bytes));
  } else if (w[0] == "dump" && w.size() == 2) {
    if (!write_fake_objects(w[1], gcs.objects())) return fail("cannot write " + w[1]);
  } else {
    return fail("unknown command " + w[0] + " with " + std::to_string(w.size() - 1) + " arguments");
  }
  return std::string();
}

}  // namespace ostrel::testing::fake_gcs_main

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: fake_gcs (commands on standard input)\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts
  auto gcs = std::make_unique<ostrel::test::FakeGcs>();
  std::printf("port %u\n", static_cast<unsigned>(gcs->server().port()));
  std::fflush(stdout);
  std::mutex mu;
  std::thread control([&] {
    ostrel::testing::fake_control::serve(mu, [&](const std::vector<std::string>& words) {
      return ostrel::testing::fake_gcs_main::run_command(*gcs, words);
    });
  });
  control.detach();
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::lock_guard lock(mu);  // no command runs past this point
  gcs.reset();
  std::fflush(stdout);
  std::_Exit(0);
}
