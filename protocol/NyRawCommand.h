#pragma once

#include "protocol/NyCommand.h"

namespace mivel {

// A received frame whose code has not been looked at yet. Whoever handles it makes the
// command of the right class from it with decode.
class NyRawCommand : public NyCommand {
 public:
  NyRawCommand() = default;
  // Takes over a received frame; a malformed one throws NyBadCommand.
  explicit NyRawCommand(Bytes frame);

  // Keeps a copy of the other command's header and payload.
  void decode(const NyCommand& other) override;
  // Keeps a copy of the frame (without any bytes after it).
  void parse(ByteView frame) override;
  // The received payload, a view into the frame this command holds.
  ByteView payload() const { return payloadView(); }
  ByteView payloadView() const override;

 protected:
  Bytes buildPayload() override;
};

}  // namespace mivel
