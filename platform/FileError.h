#pragma once

#include "platform/Exception.h"

namespace mivel {

// A file that cannot be opened, read or written.
class FileError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace mivel
