/*
 * Wraps a vector in an Object so that it can travel where an Object is expected. The box owns the
 * vector and hands out references to it, both mutable and const.
 */
#pragma once

#include <utility>
#include <vector>

#include "runtime/Object.h"

namespace mivel {

// Carries an array as a mail body.
template <class T>
class ArrayBox : public Object {
 public:
  ArrayBox() = default;
  explicit ArrayBox(const std::vector<T>& array) : array_(array) {}
  explicit ArrayBox(std::vector<T>&& array) : array_(std::move(array)) {}

  std::vector<T>& array() { return array_; }
  const std::vector<T>& array() const { return array_; }
  void setArray(std::vector<T> array) { array_ = std::move(array); }

 private:
  std::vector<T> array_;
};

}  // namespace mivel
