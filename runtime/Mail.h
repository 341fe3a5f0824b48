#pragma once

#include <cstdint>
#include <memory>

#include "runtime/Numbers.h"
#include "runtime/Object.h"

namespace mivel {

// One message between tasks. Plain data; the body's ownership goes with the mail.
class Mail {
 public:
  Mail() = default;
  explicit Mail(uint32_t kind, std::shared_ptr<Object> body = nullptr)
      : kind_(kind), body_(std::move(body)) {}

  void setKind(uint32_t k) { kind_ = k; }
  uint32_t kind() const { return kind_; }
  void setSource(uint32_t b) { source_ = b; }
  uint32_t source() const { return source_; }
  void setDestination(uint32_t b) { destination_ = b; }
  uint32_t destination() const { return destination_; }
  void setArgument(int32_t a) { argument_ = a; }
  int32_t argument() const { return argument_; }
  const std::shared_ptr<Object>& body() const { return body_; }
  void setBody(std::shared_ptr<Object> o) { body_ = std::move(o); }

  // The body as the class the receiver expects, or null when it is of another class.
  template <class T>
  std::shared_ptr<T> bodyAs() const {
    return std::dynamic_pointer_cast<T>(body_);
  }

 private:
  uint32_t kind_ = 0;
  uint32_t source_ = kNoBox;
  uint32_t destination_ = kNoBox;
  int32_t argument_ = 0;
  std::shared_ptr<Object> body_;
};

}  // namespace mivel
