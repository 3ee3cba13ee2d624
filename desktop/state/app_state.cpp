#include "desktop/state/app_state.hpp"

#include <fmt/format.h>

#include "desktop/state/panic_hook.hpp"

namespace kestro::desktop::detail {

namespace {
// Bit n set: this thread holds the lock of rank n.
thread_local unsigned t_held_ranks = 0;

std::string_view rank_name(unsigned rank) {
  static constexpr std::string_view kNames[] = {"settings", "ui", "language"};
  return rank < 3 ? kNames[rank] : "?";
}
}  // namespace

void enter_lock_rank(LockRank rank) {
  const auto r = static_cast<unsigned>(rank);
  // Any held lock of this rank or later means the order is broken (or a self-deadlock).
  const unsigned later_or_same = t_held_ranks >> r;
  if (later_or_same != 0) {
    unsigned highest = 31 - static_cast<unsigned>(__builtin_clz(t_held_ranks));
    panic(fmt::format("lock order violated: the {} lock taken while holding the {} lock", rank_name(r),
                      rank_name(highest)));
  }
  t_held_ranks |= 1u << r;
}

void leave_lock_rank(LockRank rank) { t_held_ranks &= ~(1u << static_cast<unsigned>(rank)); }

}  // namespace kestro::desktop::detail
