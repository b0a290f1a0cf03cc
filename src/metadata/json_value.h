#pragma once

// Containers shared by every record of the inference metadata schema.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "metadata/json_object_map.h"

namespace corvane::metadata {

// A free-form JSON value as read: null, boolean, number (unsigned 64-bit for a non-negative
// integer, signed 64-bit for a negative one, else a finite 64-bit float), string, array, or
// object whose members keep their first-appearance order (a repeated key keeps its place and
// takes the later value; lookups go through a keyed hash index).
using JsonValue = nlohmann::basic_json<JsonObjectMap>;

// A map from name to record, ordered by the names' bytes compared as unsigned values (a name that
// is a prefix of another sorts first); a repeated name keeps the later record.
template <class T>
using NameMap = std::map<std::string, T>;

// A value held in an allocation of its own, for records that nest through themselves. Copies are
// deep; a Box always holds a value.
template <class T>
class Box {
 public:
  using value_type = T;

  Box() : value_(std::make_unique<T>()) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&& other) : value_(std::make_unique<T>(std::move(*other.value_))) {}
  Box& operator=(const Box& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
  }
  Box& operator=(Box&& other) {
    if (this != &other) *value_ = std::move(*other.value_);
    return *this;
  }
  ~Box() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace corvane::metadata
