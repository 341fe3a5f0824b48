#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace mivel {

class Connection;
class ConnectionTable;

// The nodes that refused this node's links lately. A full node takes a call and closes the
// link soon after; calling it again at once only repeats that. So a link the link procedure
// made that leaves table A young counts as a refusal, and its node rests: 1 minute after the
// first refusal, twice as long after each further one in a row, at most 8 minutes. A link
// that lasts clears the node's record, and so does a long silence after a rest: refusals in a
// row are recent ones. Times are whole seconds, given by the caller, so that a test can drive
// them. Used by the link task's thread only.
class Refusals {
 public:
  // A link that leaves table A sooner than this after it was made was refused.
  static constexpr int64_t kYoungSeconds = 20;
  static constexpr int64_t kFirstRestSeconds = 60;
  static constexpr int64_t kLongestRestSeconds = 480;

  // The link procedure made this link to the node it called under `key`.
  void made(uint64_t key, std::shared_ptr<Connection> link, int64_t now);
  // Settles the links made since: one no longer in table A that left young is a refusal, one
  // still there (or gone) after kYoungSeconds lasted. The others wait for a later review.
  void review(ConnectionTable& tableA, int64_t now);

  // The node refused a link at `at`: it rests from then on, longer for each refusal in a row.
  void refused(uint64_t key, int64_t at);
  // A link to the node lasted: it is called like any other again.
  void lasted(uint64_t key);
  // The user asked for the node: no rest, no record.
  void forget(uint64_t key);

  bool resting(uint64_t key, int64_t now) const;
  // When the node's rest ends (0 when it never rested).
  int64_t restUntil(uint64_t key) const;
  // The links made and not yet settled.
  size_t pending() const { return pending_.size(); }

 private:
  struct Record {
    uint32_t refusalsInARow = 0;
    int64_t restUntil = 0;
  };
  struct Pending {
    uint64_t key;
    std::shared_ptr<Connection> link;
    int64_t madeAt;
  };

  std::map<uint64_t, Record> records_;
  std::vector<Pending> pending_;
};

}  // namespace mivel
