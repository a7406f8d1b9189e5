// Runs tests/walship/sqlite_writer.py as a child process and talks to it.
#pragma once

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::walship::testing {

// Forks a Python child whose stdin and stdout are pipes, then exchanges one command line for one
// answer line at a time. commit() builds on command(), and both block until the child answers or
// its output closes. The child is reaped either by kill() or by the destructor, with pid_
// recording which is still due.
class WriterProcess {
 public:
  WriterProcess(const std::filesystem::path& database, const std::filesystem::path& images, int seed) {
    std::filesystem::create_directories(images);
    int to_child[2];
    int from_child[2];
    // Close-on-exec drops the original pipe ends at execv, while the dup2 copies on 0 and 1 lack
    // the flag and survive.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    const std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/walship/sqlite_writer.py";
    const std::string seed_text = std::to_string(seed);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      const char* argv[] = {"/usr/bin/python3", script.c_str(), database.c_str(), images.c_str(), seed_text.c_str(),
                            nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~WriterProcess() {
    if (pid_ > 0) {
      std::fputs("quit\n", in_);
      std::fflush(in_);
      wait();
    }
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  // Sends a command and returns the answer line ("" when the child died).
  std::string command(const std::string& cmd) {
    // The flush matters: a command left in the stdio buffer would leave both sides waiting.
    std::fputs((cmd + "\n").c_str(), in_);
    std::fflush(in_);
    char line[256];
    if (std::fgets(line, sizeof line, out_) == nullptr) return "";
    std::string answer(line);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // The image number of a committing command's answer "ok <n>", or -1.
  int commit(const std::string& cmd = "tx") {
    const std::string answer = command(cmd);
    // rfind at position 0 is a prefix test, so "ok 12" yields 12.
    if (answer.rfind("ok ", 0) != 0) return -1;
    return std::stoi(answer.substr(3));
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  void wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from sending quit to, or waiting for, a child already reaped.
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

}  // namespace ostrel::walship::testing
