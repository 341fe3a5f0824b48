#pragma once

#include <memory>
#include <string>

namespace mivel {

// Root of everything that travels as a mail body or sits in a variant: gives every such value a
// text form and lets receivers test its class with dynamic_pointer_cast.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string toString() const;
};

}  // namespace mivel
