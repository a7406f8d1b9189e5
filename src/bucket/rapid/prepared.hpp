// Segments created ahead of need. Creating an appendable object in a zone
// takes several requests, so the next segment's objects are made before the
// first write needs them: a `Prepared` segment picks a fresh name and at once
// starts a task that creates that object in every zone.
//
// The object name, the same in every zone, is the actor's log prefix, the
// segment's UUID and ".segment". When any zone cannot create its object the
// objects made in the others are deleted (best effort) and the task yields
// nothing: the segment is unavailable. Dropping a `Prepared` aborts its
// task; objects already created by then stay where they are (empty, under
// the log prefix, which lifecycle rules must spare).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/rapid/zone.hpp"

namespace ostrel::bucket::rapid {

namespace prepared {

inline constexpr std::string_view kPreparedTarget = "ostrel::bucket::rapid::prepared";

// One created object per zone, in zone order; none when the segment is
// unavailable.
using Objects = std::optional<std::vector<OpenedReplica>>;

// Creates `name` in every zone at once, each under `bound`, and waits for
// all. Each failed zone logs the WARN "Rapid log unavailable; activation
// will use Standard" {error}; then the objects created are deleted one
// after the other in zone order (each under `bound`, outcome ignored) and
// the result is none.
boost::asio::awaitable<Objects> open(std::vector<std::shared_ptr<LogZone>> zones, std::string name,
                                     async::SteadyClock::duration bound = kLogOperationBound);

}  // namespace prepared

class Prepared {
 public:
  // Picks a random version-4 UUID and starts creating the segment's objects
  // on `executor`, each zone step under `bound`.
  Prepared(boost::asio::any_io_executor executor, std::string prefix, std::vector<std::shared_ptr<LogZone>> zones,
           async::SteadyClock::duration bound = kLogOperationBound);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // The 36-character hyphenated lower-case UUID.
  const std::string& id() const { return id_; }
  // The log prefix of the actor the segment is for.
  const std::string& prefix() const { return prefix_; }
  // prefix + id + ".segment".
  std::string object_name() const;

  // The creation task: joined by the segment open; aborted on drop.
  async::OwnedTask<prepared::Objects>& task() { return task_; }

 private:
  std::string id_;
  std::string prefix_;
  async::OwnedTask<prepared::Objects> task_;
};

}  // namespace ostrel::bucket::rapid
