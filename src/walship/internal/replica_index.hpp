// The TXF entries of a replica's level directories, for the commit window.
//
// A level directory holds every file since the last snapshot, up to a
// minute of commits, and each commit asks for the few at its end. Walking
// the whole directory every time makes a busy actor's commits slower the
// longer it runs, so the entries are kept in memory per directory, read once
// and then kept current by the kernel's directory notifications (inotify):
// the answer is always what reading the directory now would give, including
// files that some other writer created, renamed or removed meanwhile.
//
// Where notifications cannot be had (no inotify instance, the watch limit
// reached, a directory reached under two paths) or were lost (the event
// queue overflowed), the directory is read again, as it would be without the
// index. One index serves the whole process; it is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace ostrel::walship::internal {

struct TxfEntry {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::string name;
};

// The entries of `dir` whose names parse as TXF file names with a range
// ending in (after, upto], in no particular order. A directory that does not
// exist has none; any other failure to read it is "read directory <dir>:
// <system text>". Blocking.
Result<std::vector<TxfEntry>> txf_entries(const std::filesystem::path& dir, std::uint64_t after,
                                          std::uint64_t upto);

// How many times the index has read a whole directory so far: once per
// directory it starts watching, and again after it lost track.
std::uint64_t txf_directory_reads();

// The same by reading the directory itself, without the index.
Result<std::vector<TxfEntry>> read_txf_entries(const std::filesystem::path& dir, std::uint64_t after,
                                               std::uint64_t upto);

}  // namespace ostrel::walship::internal
