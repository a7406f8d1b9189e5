// The fake Kubernetes API server as a process of its own, for tests that
// span processes. It prints
//
//   port <P>
//   ca <file of the CA that issued its certificate>
//   server https://127.0.0.1:<P>
//
// on standard output once it listens, then serves until SIGTERM or SIGINT.
//
//   fake_kube_api [--token TOKEN] [--client-certificate]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/fake_kube_api.hpp"

int main(int argc, char** argv) {
  ostrel::test::FakeKubeApi::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) {
      options.token = argv[++i];
    } else if (std::strcmp(argv[i], "--client-certificate") == 0) {
      options.require_client_certificate = true;
    } else {
      std::fprintf(stderr, "usage: fake_kube_api [--token TOKEN] [--client-certificate]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts
  ostrel::test::FakeKubeApi api(options);
  std::printf("port %u\nca %s\nserver %s\n", static_cast<unsigned>(api.port()), api.ca_file().c_str(),
              api.server().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
