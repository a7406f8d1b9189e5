// Driving the stub host program (stub_host.cpp) from a test: its notes FIFO,
// read asynchronously on the test's io_context, and the gate FIFOs that let
// each stub take its next step only when the test says so.
//
//   StubHostControl stubs(io.get_executor());
//   options.parent_environment = stubs.environment({"STUB_GATE_DIR=" + stubs.dir().string()});
//   std::string pid = co_await stubs.expect("h1", "started");
//   stubs.open_gate("h1");                  // the stub writes its ready file
//   co_await stubs.expect("h1", "ready");
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sys/child.hpp"
#include "sys/uuid.hpp"

namespace ostrel::testing {

class StubHostControl {
 public:
  explicit StubHostControl(boost::asio::any_io_executor executor)
      : dir_(std::filesystem::temp_directory_path() / ("ostrel-stub-" + sys::random_uuid_text())),
        notes_(executor) {
    std::filesystem::create_directories(dir_);
    const std::string path = notes_path().string();
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    // Read-write, so that a stub's open for writing never waits and the FIFO
    // never reports end of file while the test holds it.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    notes_.assign(fd);
  }
  ~StubHostControl() {
    for (auto& [id, fd] : gates_) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  StubHostControl(const StubHostControl&) = delete;
  StubHostControl& operator=(const StubHostControl&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path notes_path() const { return dir_ / "notes"; }

  // This process's environment plus the notes FIFO and `extra` entries.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = sys::current_environment();
    env.push_back("STUB_NOTES=" + notes_path().string());
    for (auto& entry : extra) env.push_back(std::move(entry));
    return env;
  }
  std::vector<std::string> gated_environment(std::vector<std::string> extra = {}) const {
    extra.push_back("STUB_GATE_DIR=" + dir_.string());
    return environment(std::move(extra));
  }

  // Lets the stub of `host_id` take its next gated step.
  void open_gate(const std::string& host_id) {
    auto it = gates_.find(host_id);
    if (it == gates_.end()) {
      const std::string path = (dir_ / (host_id + ".gate")).string();
      if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("mkfifo " + path);
      // Held open for the test's whole life: a FIFO's bytes are dropped when
      // its last descriptor closes, and the stub may open it only later.
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open " + path);
      it = gates_.emplace(host_id, fd).first;
    }
    if (::write(it->second, "go\n", 3) != 3) throw std::runtime_error("write gate of " + host_id);
  }

  // Waits for the note "<host_id> <event>[ <rest>]" and returns <rest>.
  // Notes of other hosts or events are kept for later calls.
  boost::asio::awaitable<std::string> expect(std::string host_id, std::string event) {
    const std::string prefix = host_id + " " + event;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (*it == prefix || it->starts_with(prefix + " ")) {
          std::string rest = it->size() > prefix.size() ? it->substr(prefix.size() + 1) : std::string();
          lines_.erase(it);
          co_return rest;
        }
      }
      char buffer[512];
      std::size_t n =
          co_await notes_.async_read_some(boost::asio::buffer(buffer), boost::asio::use_awaitable);
      partial_.append(buffer, n);
      for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
  }

  // How many notes "<host_id> <event>..." have arrived and not been taken;
  // reads what is there without waiting.
  std::size_t count(const std::string& host_id, const std::string& event) {
    char buffer[512];
    for (ssize_t n; (n = ::read(notes_.native_handle(), buffer, sizeof buffer)) > 0;) {
      partial_.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    const std::string prefix = host_id + " " + event;
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line == prefix || line.starts_with(prefix + " ");
    }));
  }

  // The environment a stub wrote (STUB_ENV_DIR=dir()), one entry a line.
  std::vector<std::string> written_environment(const std::string& host_id) const {
    std::ifstream in(dir_ / (host_id + ".env"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
  boost::asio::posix::stream_descriptor notes_;
  std::map<std::string, int> gates_;
  std::deque<std::string> lines_;
  std::string partial_;
};

}  // namespace ostrel::testing
