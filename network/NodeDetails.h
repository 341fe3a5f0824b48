#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/InternetAddress.h"
#include "runtime/Object.h"

namespace mivel {

class Configuration;
class NyConnectionType;
class NyNodeDetails;
class NyProtocolHeader;
class NySpeed;

// The key of a node in the tables: IPv4 address (host order) in the upper 32 bits, port in
// the lower 16.
uint64_t nodeKey(const InternetAddress& address);

// What this node knows of another node: its address, what its last negotiation told, a score
// that rises and falls with experience, and its keyword similarity to this node. Records are
// shared between tasks; each guards its own fields, so readers always see whole values.
class NodeDetails : public Object {
 public:
  using Keywords = std::array<std::string, 3>;
  static constexpr uint32_t kDefaultScore = 128;
  static constexpr uint32_t kMaxScore = 255;

  // State values.
  static constexpr uint32_t kAnnouncedSame = 0;
  static constexpr uint32_t kAnnouncedDiffers = 1;
  static constexpr uint32_t kRefused = 3;

  explicit NodeDetails(const InternetAddress& address);

  // Recomputes the rank; the record is no longer new.
  void rerank();
  bool isNew() const;
  uint32_t similarity() const;
  static uint32_t defaultScore() { return kDefaultScore; }
  uint32_t score() const;
  std::string name() const;
  uint16_t version() const;
  InternetAddress address() const;
  std::optional<InternetAddress> announcedAddress() const;
  Keywords keywords() const;
  std::string keyword(size_t index) const;
  uint32_t speed() const;
  uint32_t state() const;
  // (score << 24) + (similarity << 16) + (speed mod 65536): higher is better.
  uint32_t rank() const;
  uint64_t key() const;

  // Values above 255 become 255.
  void setSimilarity(int64_t similarity);
  // Kept within 0..255.
  void setScore(int64_t score);
  void lowerScore(int64_t by);
  void raiseScore(int64_t by);
  void setName(const std::string& name);
  void setVersion(uint16_t version);
  void setAddress(const InternetAddress& address);
  void setAddress(uint32_t ip, uint16_t port) { setAddress(InternetAddress(ip, port)); }
  void setAnnouncedAddress(const InternetAddress& address);
  void setAnnouncedAddress(uint32_t ip, uint16_t port) {
    setAnnouncedAddress(InternetAddress(ip, port));
  }
  void setKeyword(size_t index, const std::string& keyword);
  void setKeywords(const Keywords& keywords);
  void setSpeed(uint32_t speed);
  void setState(uint32_t state);

  // Fills the record from a finished negotiation with the node seen at `address`.
  void update(const Configuration& configuration, const InternetAddress& address,
              const NyProtocolHeader& header, const NySpeed& speed,
              const NyConnectionType& connectionType, const NyNodeDetails& details);

  // 0.8 × reference ≤ speed ≤ 4.3 × reference.
  bool speedSuits(uint32_t reference) const;
  // 0.8 × speed < x < 4.3 × speed.
  bool suitsSpeed(uint32_t x) const;
  // Whether the address, or the announced one, is this node's own address and port.
  bool isSelf(const Configuration& configuration) const;
  bool isRefused() const { return state() == kRefused; }
  // When a negotiation with the node last finished (seconds), 0 for never: a node list handed to
  // others names the nodes seen alive lately.
  int64_t linkedAt() const;
  void setLinkedAt(int64_t seconds);

  std::string toString() const override;

 private:
  void rerankLocked();
  // Kept within 0..255, then re-ranked.
  void setScoreLocked(int64_t score);

  mutable std::mutex mutex_;
  bool new_ = true;
  uint32_t similarity_ = 0;
  uint32_t score_ = kDefaultScore;
  std::string name_;
  uint16_t version_ = 0;
  InternetAddress address_;
  std::optional<InternetAddress> announced_;
  Keywords keywords_;
  uint32_t state_ = kAnnouncedSame;
  uint32_t speed_ = 0;
  uint32_t rank_ = 0;
  int64_t linkedAt_ = 0;
};

using NodeList = std::vector<std::shared_ptr<NodeDetails>>;

// Sorts best first (rank descending). Ranks are read once before sorting, so records that
// other tasks re-rank meanwhile cannot upset the sort.
void sortBestFirst(NodeList& nodes);
// The same, with nodes of equal rank in random order: callers that all pick the first of a
// tie would otherwise all call the same node.
void sortBestFirstRandomTies(NodeList& nodes);

}  // namespace mivel
