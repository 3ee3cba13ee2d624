#pragma once
// Errors are values: a message plus the contexts that were added on the way out.
// Printed outermost first, joined by ": ".

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // A failed system call: the context names the call, the cause is the OS error
  // written "{message} (os error {n})".
  static Error os(std::string_view call, int errno_value);
  // The OS error alone, "{message} (os error {n})".
  static Error os_cause(int errno_value);

  // Adds an outer context.
  Error& context(std::string outer) & {
    chain_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The whole chain, outermost first, joined by ": ".
  std::string to_string() const;
  // Only the outermost context (what a remote peer is told).
  const std::string& outermost() const { return chain_.back(); }
  // The innermost cause.
  const std::string& root_cause() const { return chain_.front(); }
  // Innermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // innermost first
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_os(std::string_view call, int errno_value) {
  return std::unexpected(Error::os(call, errno_value));
}

// Adds a context to the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

}  // namespace kestro
