#pragma once

#include "protocol/NyCommand.h"

namespace mivel {

// A port, 4 bytes. This node never builds one; a received one is passed on.
class NyBBSPort : public NyCommand {
 public:
  NyBBSPort() : NyCommand(CommandCode::BBSPort) {}
  explicit NyBBSPort(const NyCommand& raw) : NyBBSPort() { decode(raw); }

  uint32_t port() const { return port_; }
  void setPort(uint32_t port) { port_ = port; }

 protected:
  void parsePayload(ByteView payload) override {
    port_ = WireReader(payload).u32le("NyBBSPort: command is too small");
  }
  Bytes buildPayload() override {
    Bytes payload;
    appendU32le(payload, port_);
    return payload;
  }

 private:
  uint32_t port_ = 0;
};

}  // namespace mivel
