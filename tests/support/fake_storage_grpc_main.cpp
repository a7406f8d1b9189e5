// The fake storage gRPC service as a process of its own, for tests that
// span processes. It prints
//
//   port <P>
//
// on standard output once it listens, then serves the named buckets until
// SIGTERM or SIGINT.
//
//   fake_storage_grpc BUCKET...   (each "projects/_/buckets/<name>")
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "http/grpc_library.hpp"
#include "support/fake_storage_grpc.hpp"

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
  for (int i = 1; i < argc; ++i) fake->add_bucket(argv[i]);
  const auto endpoint = fake->endpoint();
  std::printf("port %s\n", endpoint.substr(endpoint.rfind(':') + 1).c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  fake.reset();
  ostrel::http::shutdown_grpc();
  return 0;
}
