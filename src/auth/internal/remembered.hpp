// What the token checks keep of texts they have seen: the last few texts,
// each with a value, found again only by their exact text. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrel::auth::internal {

// The last `Capacity` texts remembered, the oldest pushed out first.
template <class Value, std::size_t Capacity>
class RememberedTexts {
 public:
  std::optional<Value> find(const std::string& text) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(text);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

  // A text already remembered keeps its value and its place.
  void remember(std::string text, Value value) {
    std::lock_guard lock(mutex_);
    auto [at, added] = values_.try_emplace(std::move(text), std::move(value));
    if (!added) return;
    order_.push_back(&at->first);  // elements keep their address across rehashes
    if (order_.size() > Capacity) {
      values_.erase(*order_.front());
      order_.pop_front();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Value> values_;  // GUARDED_BY(mutex_)
  std::deque<const std::string*> order_;           // GUARDED_BY(mutex_), oldest first, into values_
};

}  // namespace ostrel::auth::internal
