// A fresh directory under /tmp for the life of a test, removed with all it
// holds afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ostrel::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ostrel-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string path(const std::string& relative) const { return (path_ / relative).string(); }

  // Writes `text` to `relative` (parent directories made), executable when
  // asked; returns the file's path.
  std::string write(const std::string& relative, const std::string& text, bool executable = false) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(file.c_str(), 0755);
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrel::testing
