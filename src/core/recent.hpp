// The last few answers of a pure function of a text, found again only by
// the exact text. Meant to be thread_local on a hot path, where working the
// answer out again costs more than comparing a few texts: it has no lock,
// so each thread keeps its own.
//
//   thread_local RecentAnswers<std::string, 8> origins;
//   if (const std::string* known = origins.find(route)) return *known;
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

template <class Value, std::size_t Capacity>
class RecentAnswers {
 public:
  struct Entry {
    std::string question;
    Value answer{};
    bool used = false;
  };

  const Value* find(std::string_view question) const {
    for (const Entry& e : entries_) {
      if (e.used && e.question == question) return &e.answer;
    }
    return nullptr;
  }

  // The first entry whose answer satisfies `match`, for asking the way back.
  template <class Match>
  const Entry* find_answer(Match match) const {
    for (const Entry& e : entries_) {
      if (e.used && match(e.answer)) return &e;
    }
    return nullptr;
  }

  // Replaces the oldest entry.
  void remember(std::string_view question, Value answer) {
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % Capacity;
    slot.question.assign(question);
    slot.answer = std::move(answer);
    slot.used = true;
  }

 private:
  std::array<Entry, Capacity> entries_{};
  std::size_t next_ = 0;
};

}  // namespace ostrel
