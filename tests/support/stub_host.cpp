// A stand-in for the host role, for tests of the local runtime. It reads its
// part from the environment the runtime gives it (variables not beginning
// with "OSTREL_" pass through from the runtime's parent environment):
//
//   STUB_NOTES             a FIFO to which it reports "<host id> <event>" lines:
//                          "started <pid>", "ready", "eof"
//   STUB_GATE_DIR          before each step below it reads one line from the
//                          FIFO "<dir>/<host id>.gate" (made when missing)
//   STUB_ENV_DIR           writes its environment to "<dir>/<host id>.env"
//   STUB_EXIT_BEFORE_READY exits with this status instead of becoming ready
//   STUB_READY=never       never writes its ready file
//   STUB_READY_TEXT        the ready file's exact text (default: a lease of
//                          its host and session IDs with STUB_EPOCH, 1, and
//                          STUB_EXPIRES_AT_MS)
//   STUB_EXIT_AFTER_READY  exits with this status once ready
//   STUB_ON_EOF=ignore     keeps running after standard input ends
// Otherwise, once ready it reads standard input to its end and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

const std::string& host_id() {
  static const std::string id = env("OSTREL_HOST_ID", "unknown");
  return id;
}

void note(const std::string& event) {
  const std::string path = env("STUB_NOTES");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = host_id() + " " + event + "\n";
  (void)!::write(fd, line.data(), line.size());  // one write below PIPE_BUF: never interleaved
  ::close(fd);
}

void gate() {
  static int fd = -1;
  const std::string dir = env("STUB_GATE_DIR");
  if (dir.empty()) return;
  if (fd < 0) {
    const std::string path = dir + "/" + host_id() + ".gate";
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) std::_Exit(90);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::_Exit(91);
  }
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
  }
}

bool write_all(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

void write_environment() {
  const std::string dir = env("STUB_ENV_DIR");
  if (dir.empty()) return;
  std::string text;
  for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
  const std::string path = dir + "/" + host_id() + ".env";
  if (!write_all(path + ".tmp", text) || std::rename((path + ".tmp").c_str(), path.c_str()) != 0)
    std::_Exit(92);
}

void write_ready_file() {
  std::string text = env("STUB_READY_TEXT");
  if (text.empty()) {
    text = "{\"ownerEpoch\":" + env("STUB_EPOCH", "1") + ",\"lease\":{\"id\":\"" + host_id() +
           "\",\"session_id\":\"" + env("OSTREL_SESSION_ID") + "\",\"route\":\"http://127.0.0.1:9/" +
           host_id() + "\",\"expires_at_ms\":" + env("STUB_EXPIRES_AT_MS", "4000000000000") +
           "},\"pid\":" + std::to_string(::getpid()) + "}";
  }
  // Written beside the target and renamed onto it, so the runtime never reads
  // a partial file.
  const std::string path = env("OSTREL_HOST_READY_FILE");
  if (path.empty() || !write_all(path + ".tmp", text) ||
      std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    std::_Exit(93);
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  write_environment();
  note("started " + std::to_string(::getpid()));
  if (const std::string code = env("STUB_EXIT_BEFORE_READY"); !code.empty()) {
    gate();
    return std::atoi(code.c_str());
  }
  if (env("STUB_READY") != "never") {
    gate();
    write_ready_file();
    note("ready");
  }
  if (const std::string code = env("STUB_EXIT_AFTER_READY"); !code.empty()) {
    gate();
    return std::atoi(code.c_str());
  }
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  note("eof");
  if (env("STUB_ON_EOF") == "ignore") {
    for (;;) ::pause();
  }
  return 0;
}
