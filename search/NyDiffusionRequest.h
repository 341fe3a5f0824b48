/*
 * An empty-payload command; the second constructor decodes a received raw command into it.
 */
#pragma once

#include "protocol/NyEmptyCommand.h"

namespace mivel {

// "Send me keys."
class NyDiffusionRequest : public NyEmptyCommand {
 public:
  NyDiffusionRequest() : NyEmptyCommand(CommandCode::DiffusionRequest) {}
  explicit NyDiffusionRequest(const NyCommand& raw) : NyDiffusionRequest() { decode(raw); }
};

}  // namespace mivel
