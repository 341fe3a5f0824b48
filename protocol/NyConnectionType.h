#pragma once

#include "protocol/NyCommand.h"

namespace mivel {

// The kind of link the caller wants and three flags. Link type 0 is a mesh link, 1 a transfer
// link (also the reachability probe), 2 is accepted but never sent.
class NyConnectionType : public NyCommand {
 public:
  static constexpr uint8_t kMeshLink = 0;
  static constexpr uint8_t kTransferLink = 1;
  static constexpr uint8_t kLinkType2 = 2;

  NyConnectionType() : NyCommand(CommandCode::ConnectionType) {}
  explicit NyConnectionType(const NyCommand& raw) : NyConnectionType() { decode(raw); }

  bool isType0() const { return linkType_ == 0; }
  bool isType1() const { return linkType_ == 1; }
  bool isType2() const { return linkType_ == 2; }
  uint8_t linkType() const { return linkType_; }
  bool rejectFlag() const { return rejectFlag_; }
  bool probeFlag() const { return probeFlag_; }
  bool notProbeFlag() const { return !probeFlag_; }
  bool flagThree() const { return flagThree_; }
  bool notFlagThree() const { return !flagThree_; }
  // A type other than 0, 1 or 2 throws WireFormatError.
  void setLinkType(uint8_t type);
  void setRejectFlag(bool set) { rejectFlag_ = set; }
  void setProbeFlag(bool set) { probeFlag_ = set; }
  void setFlagThree(bool set) { flagThree_ = set; }

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  uint8_t linkType_ = 0;
  bool rejectFlag_ = false;
  bool probeFlag_ = false;
  bool flagThree_ = false;
};

}  // namespace mivel
