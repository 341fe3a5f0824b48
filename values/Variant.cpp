/*
 * Supplies Variant's out-of-line behaviour: each conversion or operator a subclass does not
 * override throws NotImplemented naming the object's dynamic class, and the arithmetic operators
 * pick real or integer results from each operand's typeCode. VString's numbers come from two
 * strict readers that accept a text only when it is consumed whole, and VArray grows with VNull
 * entries whenever an index past its end is read or written.
 */
#include "values/Variant.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <typeinfo>

namespace mivel {

const char* typeMarkerText(TypeMarker marker) {
  switch (marker) {
    case TypeMarker::kVariant: return "Variant";
    case TypeMarker::kNull: return "VNull";
    case TypeMarker::kLong: return "VLong";
    case TypeMarker::kReal: return "VReal";
    case TypeMarker::kString: return "VString";
    case TypeMarker::kBool: return "VBool";
    case TypeMarker::kArray: return "VArray";
    case TypeMarker::kNode: return "STTNode";
    case TypeMarker::kLeaf: return "STTLeaf";
  }
  return "Variant";
}

// typeid of the dereferenced object gives its dynamic type, so a subclass reports its own name
// rather than Variant.
std::string Variant::notImplementedSubject() const { return unqualifiedTypeName(typeid(*this)); }

void Variant::notImplemented(const std::string& operation) const {
  throw NotImplemented("`" + notImplementedSubject() + "' does not implement a Function `" +
                       operation + "'");
}

void Variant::convError(const std::string& message) const { throw ConversionError(message); }

// notImplemented is [[noreturn]], so these defaults need no return statement; toLong and toReal
// share one operation label.
std::shared_ptr<Object> Variant::toObject() const { notImplemented("toObject"); }
int64_t Variant::toLong() const { notImplemented("(toLong|toReal)"); }
long double Variant::toReal() const { notImplemented("(toLong|toReal)"); }
std::string Variant::toString() const { notImplemented("toString"); }
bool Variant::toBool() const { notImplemented("toBool"); }
VariantPtr Variant::opIndex(const Variant&) { notImplemented("opIndex"); }
void Variant::opIndexAssign(const Variant&, VariantPtr) { notImplemented("opIndexAssign"); }
VariantPtr Variant::opCall() { notImplemented("opCall"); }
void Variant::assign(const Variant&) { notImplemented("assign"); }

bool Variant::toBool(const Variant& trueValue, const Variant& falseValue) const {
  std::string text = toString();
  std::string trueText = trueValue.toString();
  std::string falseText = falseValue.toString();
  // The true text wins when both texts are equal; VLong(1) with "1" and "0" gives true, while
  // VLong(2) throws ConversionError.
  if (text == trueText) return true;
  if (text == falseText) return false;
  convError("`" + text + "' was not able to be converted to type bool(true = " + trueText +
            ", false = " + falseText + ")");
}

namespace {
// Real when either side is real, integer otherwise.
template <class Op>
VariantPtr arithmetic(const Variant& a, const Variant& b, Op op) {
  // A VString operand's typeCode may itself throw; VLong(2) + VString("1.5") gives VReal 3.5,
  // VLong(7) * VLong(3) gives VLong 21.
  if (a.typeCode() == 2 || b.typeCode() == 2)
    return std::make_shared<VReal>(op(a.toReal(), b.toReal()));
  return std::make_shared<VLong>(op(a.toLong(), b.toLong()));
}
}  // namespace

VariantPtr operator+(const Variant& a, const Variant& b) { return arithmetic(a, b, std::plus<>()); }

VariantPtr operator-(const Variant& a, const Variant& b) {
  return arithmetic(a, b, std::minus<>());
}

VariantPtr operator*(const Variant& a, const Variant& b) {
  return arithmetic(a, b, std::multiplies<>());
}

VariantPtr Variant::concat(const Variant& a, const Variant& b) {
  return std::make_shared<VString>(a.toString() + b.toString());
}

int64_t VReal::toLong() const { return static_cast<int64_t>(std::llrint(value_)); }

std::string VReal::toString() const {
  char text[64];
  // %Lg keeps six significant digits and drops trailing zeros: 2.0 gives "2", 1234567.0 gives
  // "1.23457e+06".
  std::snprintf(text, sizeof text, "%Lg", value_);
  return text;
}

namespace {
bool readLong(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // errno catches values outside long long (ERANGE); the end test rejects trailing text such as
  // "12x".
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  // strtoll accepts leading blanks; a decimal integer text does not.
  if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r') return false;
  out = v;
  return true;
}

bool readReal(const std::string& text, long double& out) {
  if (text.empty()) return false;
  unsigned char first = static_cast<unsigned char>(text[0]);
  // A digit, sign or dot must come first, which rules out leading blanks and a bare "inf"; an
  // integer text such as "42" also reads here, so VString::typeCode gives 2 for it.
  if (!(std::isdigit(first) || first == '+' || first == '-' || first == '.')) return false;
  errno = 0;
  char* end = nullptr;
  long double v = std::strtold(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  out = v;
  return true;
}
}  // namespace

int VString::typeCode() const {
  long double real;
  if (readReal(value_, real)) return 2;
  toLong();  // throws the integer conversion's error when the text is no number at all
  return 1;
}

int64_t VString::toLong() const {
  int64_t v;
  if (!readLong(value_, v)) convError(value_ + ".toLong");
  return v;
}

long double VString::toReal() const {
  long double v;
  if (!readReal(value_, v)) convError(value_ + ".toReal");
  return v;
}

std::string VArray::toString() const {
  std::string text;
  for (const auto& e : elements_) {
    // Null pointers are skipped: elements "a", 1 and a null give "a1".
    if (e) text += e->toString();
  }
  return text;
}

void VArray::assign(const Variant& value) {
  const auto* other = dynamic_cast<const VArray*>(&value);
  if (other == nullptr) convError(std::string(typeMarkerText(value.typeMarker())) + ".toVArray");
  // Copies the shared pointers, so both arrays then refer to the same element objects.
  elements_ = other->elements_;
}

// Appends VNull until index is valid: size 2 with index 4 adds three entries, leaving size 5.
void VArray::extendTo(size_t index) {
  while (elements_.size() <= index) elements_.push_back(std::make_shared<VNull>());
}

VariantPtr VArray::at(size_t index) {
  extendTo(index);
  return elements_[index];
}

void VArray::setAt(size_t index, VariantPtr value) {
  extendTo(index);
  elements_[index] = std::move(value);
}

}  // namespace mivel
