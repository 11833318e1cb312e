// Error values with a chain of context texts, and the result types every fallible operation
// returns. Nothing is thrown between subsystems: failures travel as values.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvellon {

// `text` in double quotes with backslashes and double quotes escaped: how the errors' debug forms
// show a text field.
inline std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A failure: the innermost cause and the context texts callers wrapped around it.
// text() shows the chain outermost first, "claim: early eof".
class Error {
 public:
  explicit Error(std::string cause) { chain_.push_back(std::move(cause)); }

  // Wraps this error in one more context text (the new outermost one).
  [[nodiscard]] Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string text) const& {
    return Error(*this).context(std::move(text));
  }

  // The whole chain: each context text, a colon and a blank, then the cause.
  [[nodiscard]] std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i != 0) out += ": ";
      out += chain_[i];
    }
    return out;
  }
  [[nodiscard]] const std::string& cause() const { return chain_.back(); }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // outermost first; never empty
};

// A value or an error of type E. Layers that keep their errors typed (callers match on them)
// use it directly; everything else uses Result<T>, whose error is an Error.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return *std::move(error_);
  }

 private:
  std::optional<E> error_;
};

template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;

  // The same result with one more context text on its error.
  Result context(std::string text) && {
    if (this->ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(text));
  }
};

using Status = Result<void>;

}  // namespace tarvellon
