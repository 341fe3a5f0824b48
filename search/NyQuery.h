#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/NyCommand.h"
#include "search/NyKeyInformation.h"
#include "search/ViaNode.h"

namespace mivel {

// A search, or a batch of keys, travelling through the mesh: flags, an identifier, a keyword,
// a trip, the nodes it has passed and the keys found so far.
class NyQuery : public NyCommand {
 public:
  static constexpr size_t kMaxKeywordLength = 255;
  // Written in full; only the first kTripReadLength bytes are read back.
  static constexpr size_t kTripLength = 11;
  static constexpr size_t kTripReadLength = 8;
  // The via-node count is one byte and the key count two.
  static constexpr size_t kMaxViaNodes = 255;
  static constexpr size_t kMaxKeys = 65535;

  NyQuery() : NyCommand(CommandCode::Query) {}
  explicit NyQuery(const NyCommand& raw) : NyQuery() { decode(raw); }

  // A fresh identifier from a process-wide counter; the first is 1.
  static uint32_t nextQueryId();

  std::string describe() const;
  std::string toString() const override;
  // Forgets the keyword, the trip and both lists.
  void dump() override;

  uint8_t qr() const { return qr_; }
  bool diffusion() const { return diffusion_; }
  bool downstream() const { return downstream_; }
  bool bbs() const { return bbs_; }
  uint32_t queryId() const { return queryId_; }
  const std::string& keyword() const { return keyword_; }
  const std::string& trip() const { return trip_; }
  const std::vector<ViaNode>& viaNodes() const { return viaNodes_; }
  const std::vector<NyKeyInformation>& keys() const { return keys_; }

  // Only 0 and 1 travel; anything else throws WireFormatError.
  void setQr(uint8_t qr);
  void setDiffusion(bool diffusion) { diffusion_ = diffusion; }
  void setDownstream(bool downstream) { downstream_ = downstream; }
  void setBbs(bool bbs) { bbs_ = bbs; }
  // Identifiers set here stay below 65536.
  void setQueryId(uint16_t queryId) { queryId_ = queryId; }
  // Over 255 bytes on the wire throws WireFormatError; no wire form throws CodePageError.
  void setKeyword(const std::string& keyword);
  // Over 11 bytes throws WireFormatError.
  void setTrip(const std::string& trip);
  // More via nodes or keys than their counters can count throw WireFormatError and leave the
  // lists as they were.
  void setViaNodes(std::vector<ViaNode> viaNodes);
  void addViaNode(const ViaNode& viaNode);
  void setKeys(std::vector<NyKeyInformation> keys);
  void addKey(const NyKeyInformation& key);

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  uint8_t qr_ = 0;
  bool diffusion_ = false;
  bool downstream_ = false;
  bool bbs_ = false;
  uint32_t queryId_ = 0;
  std::string keyword_;
  std::string wireKeyword_;
  std::string trip_;
  std::vector<ViaNode> viaNodes_;
  std::vector<NyKeyInformation> keys_;
};

}  // namespace mivel
