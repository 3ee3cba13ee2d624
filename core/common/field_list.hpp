#pragma once
// Field lists: one description of a record's members (JSON name and pointer to member)
// that serves its writer, its reader and the tables other ends check themselves against.
// A library keeps its own `Fields<R>` trait with `static constexpr auto list`, a tuple of
// these, in its record order.

#include <string_view>
#include <tuple>
#include <vector>

namespace kestro::fields {

// How a writer treats a member that holds no value (an empty std::optional).
enum class WhenNone { Null, LeftOut };

template <class C, class T>
struct Member {
  std::string_view name;
  T C::* ptr;
  WhenNone none = WhenNone::Null;
};

template <class C, class T>
constexpr Member<C, T> member(std::string_view name, T C::* ptr) {
  return {name, ptr, WhenNone::Null};
}
template <class C, class T>
constexpr Member<C, T> left_out_when_none(std::string_view name, T C::* ptr) {
  return {name, ptr, WhenNone::LeftOut};
}

// The members' names, in list order.
template <class... M>
std::vector<std::string_view> member_names(const std::tuple<M...>& list) {
  return std::apply([](const auto&... m) { return std::vector<std::string_view>{m.name...}; }, list);
}

}  // namespace kestro::fields
