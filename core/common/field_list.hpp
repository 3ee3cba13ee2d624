#pragma once
// Field lists: one description of a record's members (JSON name and pointer to member)
// that serves its writer, its reader and the tables other ends check themselves against.
// A library keeps its own `Fields<R>` trait with `static constexpr auto list`, a tuple of
// these, in its record order.
//
// A protocol's messages are a std::variant of such records, each named by a tag; the tags
// are a table in variant order.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

// A record without members, where the library's `Fields` trait is declared.
#define KESTRO_NO_FIELDS(R)               \
  template <>                             \
  struct Fields<R> {                      \
    static constexpr std::tuple<> list{}; \
  }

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

// The message whose tag is `tag`: its record, default-made, filled by `fill(record)`; none
// when no alternative has that tag.
template <class V, std::size_t N, class Fill>
std::optional<V> read_tagged(const std::array<std::string_view, N>& tags, std::string_view tag, Fill&& fill) {
  static_assert(N == std::variant_size_v<V>);
  std::optional<V> message;
  auto try_alternative = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (tags[I] != tag) return false;
    std::variant_alternative_t<I, V> record{};
    fill(record);
    message.emplace(std::in_place_index<I>, std::move(record));
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (try_alternative(std::integral_constant<std::size_t, I>{}) || ...);
  }(std::make_index_sequence<N>{});
  return message;
}

// Every message's tag and member names, in variant order: the table the other ends are
// checked against. Shape is {tag, names}.
template <class Shape, template <class> class Fields, class V, std::size_t N>
std::vector<Shape> shapes(const std::array<std::string_view, N>& tags) {
  static_assert(N == std::variant_size_v<V>);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<Shape>{Shape{tags[I], member_names(Fields<std::variant_alternative_t<I, V>>::list)}...};
  }(std::make_index_sequence<N>{});
}

}  // namespace kestro::fields
