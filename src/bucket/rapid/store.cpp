#include "bucket/rapid/store.hpp"

#include <utility>

namespace ostrel::bucket::rapid {

RapidSnapshots::RapidSnapshots(std::shared_ptr<const LogStorage> log, async::CancellationToken cancel)
    : log_(std::move(log)), session_(std::make_shared<SessionSlot>()), cancel_(std::move(cancel)) {}

RapidSnapshots::~RapidSnapshots() = default;

void RapidSnapshots::replace_cleanup(async::OwnedTask<void> task) const {
  std::optional<async::OwnedTask<void>> replaced;
  {
    std::lock_guard lock(cleanup_mutex_);
    replaced = std::exchange(cleanup_, std::move(task));
  }
  // Dropping the replaced task aborts it.
}

bool RapidSnapshots::cleanup_running() const {
  std::lock_guard lock(cleanup_mutex_);
  return cleanup_ && cleanup_->valid() && !cleanup_->is_finished();
}

}  // namespace ostrel::bucket::rapid
