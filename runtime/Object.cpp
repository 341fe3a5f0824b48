/*
 * Gives every Object a default text form: the unqualified name of its dynamic class.
 */
#include "runtime/Object.h"

#include <typeinfo>

#include "platform/Exception.h"

namespace mivel {

std::string Object::toString() const { return unqualifiedTypeName(typeid(*this)); }

}  // namespace mivel
