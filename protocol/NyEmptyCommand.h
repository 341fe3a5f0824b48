#pragma once

#include "protocol/NyCommand.h"

namespace mivel {

// A command that is its code alone; whatever payload arrives is ignored.
class NyEmptyCommand : public NyCommand {
 protected:
  explicit NyEmptyCommand(CommandCode code) : NyCommand(code) {}
  void parsePayload(ByteView) override {}
  Bytes buildPayload() override { return {}; }
};

}  // namespace mivel
