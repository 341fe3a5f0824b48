#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "runtime/Object.h"

namespace mivel {

// An operation the value's class does not offer.
class NotImplemented : public Exception {
 public:
  using Exception::Exception;
};

// A value that cannot be converted to the type asked for.
class ConversionError : public Exception {
 public:
  using Exception::Exception;
};

// Distinct per class; lets callers tell text values from the others.
enum class TypeMarker { kVariant, kNull, kLong, kReal, kString, kBool, kArray, kNode, kLeaf };

const char* typeMarkerText(TypeMarker marker);

class Variant;
using VariantPtr = std::shared_ptr<Variant>;

// The engine's dynamic value: numbers, texts, truth values and arrays, each converting to
// every basic type on request; a conversion that cannot be made throws.
class Variant : public Object {
 public:
  [[noreturn]] void notImplemented(const std::string& operation) const;
  [[noreturn]] void convError(const std::string& message) const;

  // 0: no number; 1: integer; 2: real.
  virtual int typeCode() const { return 0; }
  bool isNumber() const { return typeCode() != 0; }
  virtual TypeMarker typeMarker() const { return TypeMarker::kVariant; }

  virtual std::shared_ptr<Object> toObject() const;
  virtual int64_t toLong() const;
  virtual long double toReal() const;
  std::string toString() const override;
  virtual bool toBool() const;
  // True when the text form equals trueValue's, false when it equals falseValue's.
  virtual bool toBool(const Variant& trueValue, const Variant& falseValue) const;
  virtual VariantPtr opIndex(const Variant& key);
  virtual void opIndexAssign(const Variant& key, VariantPtr value);
  virtual VariantPtr opCall();
  virtual void assign(const Variant& value);

  // Arithmetic: real when either side is real, else integer. Concatenation joins texts.
  friend VariantPtr operator+(const Variant& a, const Variant& b);
  friend VariantPtr operator-(const Variant& a, const Variant& b);
  friend VariantPtr operator*(const Variant& a, const Variant& b);
  static VariantPtr concat(const Variant& a, const Variant& b);

 protected:
  // Class name used in the NotImplemented message.
  virtual std::string notImplementedSubject() const;
};

class VNull : public Variant {
 public:
  TypeMarker typeMarker() const override { return TypeMarker::kNull; }
  int64_t toLong() const override { return 0; }
  long double toReal() const override { return 0; }
  std::string toString() const override { return ""; }
  using Variant::toBool;
  bool toBool() const override { return false; }
};

class VLong : public Variant {
 public:
  explicit VLong(int64_t value = 0) : value_(value) {}
  int typeCode() const override { return 1; }
  TypeMarker typeMarker() const override { return TypeMarker::kLong; }
  int64_t toLong() const override { return value_; }
  long double toReal() const override { return static_cast<long double>(value_); }
  std::string toString() const override { return std::to_string(value_); }
  using Variant::toBool;
  bool toBool() const override { return value_ != 0; }
  void assign(const Variant& value) override { value_ = value.toLong(); }
  void set(int64_t value) { value_ = value; }

 private:
  int64_t value_;
};

class VReal : public Variant {
 public:
  explicit VReal(long double value = 0) : value_(value) {}
  int typeCode() const override { return 2; }
  TypeMarker typeMarker() const override { return TypeMarker::kReal; }
  // Rounded to nearest by the current rounding mode (ties to even).
  int64_t toLong() const override;
  long double toReal() const override { return value_; }
  std::string toString() const override;
  using Variant::toBool;
  bool toBool() const override { return value_ >= 1.0L; }
  void assign(const Variant& value) override { value_ = value.toReal(); }
  void set(long double value) { value_ = value; }

 private:
  long double value_;
};

class VString : public Variant {
 public:
  explicit VString(std::string value = "") : value_(std::move(value)) {}
  // 2 when the text reads as a real, else 1 when it reads as an integer; otherwise the
  // integer conversion's error.
  int typeCode() const override;
  TypeMarker typeMarker() const override { return TypeMarker::kString; }
  int64_t toLong() const override;
  long double toReal() const override;
  std::string toString() const override { return value_; }
  using Variant::toBool;
  bool toBool() const override { return !value_.empty(); }
  void assign(const Variant& value) override { value_ = value.toString(); }
  void set(std::string value) { value_ = std::move(value); }

 private:
  std::string value_;
};

class VBool : public Variant {
 public:
  explicit VBool(bool value = false) : value_(value) {}
  TypeMarker typeMarker() const override { return TypeMarker::kBool; }
  int64_t toLong() const override { return value_ ? 1 : 0; }
  long double toReal() const override { return value_ ? 1.0L : 0.0L; }
  std::string toString() const override { return value_ ? "true" : "false"; }
  using Variant::toBool;
  bool toBool() const override { return value_; }
  void assign(const Variant& value) override { value_ = value.toBool(); }
  void set(bool value) { value_ = value; }

 private:
  bool value_;
};

class VArray : public Variant {
 public:
  VArray() = default;
  explicit VArray(std::vector<VariantPtr> elements) : elements_(std::move(elements)) {}
  TypeMarker typeMarker() const override { return TypeMarker::kArray; }
  // The number of elements.
  int64_t toLong() const override { return static_cast<int64_t>(elements_.size()); }
  // The elements' text forms, joined without separator.
  std::string toString() const override;
  VariantPtr opIndex(const Variant& key) override { return at(static_cast<size_t>(key.toLong())); }
  void opIndexAssign(const Variant& key, VariantPtr value) override {
    setAt(static_cast<size_t>(key.toLong()), std::move(value));
  }
  // The other value must be an array; its elements are copied.
  void assign(const Variant& value) override;

  // Reading or writing past the end first extends the array with empty (null) entries.
  VariantPtr at(size_t index);
  void setAt(size_t index, VariantPtr value);
  void append(VariantPtr value) { elements_.push_back(std::move(value)); }
  size_t length() const { return elements_.size(); }
  const std::vector<VariantPtr>& elements() const { return elements_; }
  void set(std::vector<VariantPtr> elements) { elements_ = std::move(elements); }

 private:
  void extendTo(size_t index);
  std::vector<VariantPtr> elements_;
};

}  // namespace mivel
