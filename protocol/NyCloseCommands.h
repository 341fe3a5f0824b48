#pragma once

#include "protocol/NyEmptyCommand.h"

namespace mivel {

// The commands that say why a link is being refused or closed.

// A link closed without a more specific reason.
class NyClose : public NyEmptyCommand {
 public:
  NyClose() : NyEmptyCommand(CommandCode::Close) {}
  explicit NyClose(const NyCommand& raw) : NyClose() { decode(raw); }
};

// No room for another link.
class NyConnectedLimitation : public NyEmptyCommand {
 public:
  NyConnectedLimitation() : NyEmptyCommand(CommandCode::ConnectedLimitation) {}
  explicit NyConnectedLimitation(const NyCommand& raw) : NyConnectedLimitation() { decode(raw); }
};

// The caller cannot be reached at its announced port.
class NyWrongListeningPort : public NyEmptyCommand {
 public:
  NyWrongListeningPort() : NyEmptyCommand(CommandCode::WrongListeningPort) {}
  explicit NyWrongListeningPort(const NyCommand& raw) : NyWrongListeningPort() { decode(raw); }
};

// The caller asked to be refused.
class NyReject : public NyEmptyCommand {
 public:
  NyReject() : NyEmptyCommand(CommandCode::Reject) {}
  explicit NyReject(const NyCommand& raw) : NyReject() { decode(raw); }
};

// The link is too slow.
class NySlowRate : public NyEmptyCommand {
 public:
  NySlowRate() : NyEmptyCommand(CommandCode::SlowRate) {}
  explicit NySlowRate(const NyCommand& raw) : NySlowRate() { decode(raw); }
};

// The peer announced something untrue.
class NyLiar : public NyEmptyCommand {
 public:
  NyLiar() : NyEmptyCommand(CommandCode::Liar) {}
  explicit NyLiar(const NyCommand& raw) : NyLiar() { decode(raw); }
};

// Sent before every protocol header, and to close a link to a peer of another version.
class NyLowVersion : public NyEmptyCommand {
 public:
  NyLowVersion() : NyEmptyCommand(CommandCode::LowVersion) {}
  explicit NyLowVersion(const NyCommand& raw) : NyLowVersion() { decode(raw); }
};

}  // namespace mivel
