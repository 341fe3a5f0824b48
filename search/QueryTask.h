#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/Connection.h"
#include "network/ConnectionTable.h"
#include "network/ReceivedCommand.h"
#include "platform/InternetAddress.h"
#include "runtime/TaskBase.h"
#include "search/KeySearch.h"
#include "search/NyQuery.h"

namespace mivel {

class NyCommand;

// Moves search traffic through the mesh: sends queries for the user's search words on a fixed
// rhythm, asks neighbours to push keys (diffusion requests), answers theirs from the key table,
// and routes other nodes' queries one hop up the mesh or back along their path.
class QueryTask : public TaskBase {
 public:
  // Beats of the three timers (tags of the tick mails).
  enum Beat : int64_t {
    kQueryBeat = 0,                 // every 3 s: queries for the search words
    kConditionalDiffusionBeat = 1,  // every 15 s
    kDiffusionBeat = 2,             // every 5 s
  };
  // A query holds at most this many keys and passes at most this many nodes. A peer that stops
  // queries at fewer nodes answers them there.
  static constexpr size_t kQueryKeyLimit = 30;
  static constexpr size_t kViaLimit = 9;
  // A peer answers at most this many conditional diffusion requests in a window of this many
  // seconds (counting from the first); this node keeps its own requests to each link within
  // that, with a second of margin for either clock.
  static constexpr uint32_t kConditionalWindowRequests = 6;
  static constexpr int64_t kConditionalWindowSeconds = 22;
  // Searched for instead of a user's word, now and then, while the node knows few nodes.
  static const std::vector<std::string>& defaultWords();

  QueryTask(Environment& environment, std::shared_ptr<TaskResource> resource);

  void initialize() override {}
  void terminate() override {}
  int control() override;
  uint32_t startBit() const override { return kQueryStartBit; }

  // Takes the next mail and handles it; kTerminate on a stop mail, else 0.
  int handleMail();
  int handleMail(const Mail& mail);

  void requestDiffusion();
  void sendDiffusionRequest(const Connection& link, uint32_t mode);
  void queryDownstream();
  void queryUpstream();
  void queryUpstreamNow(const std::string& word);
  // Whether the key table holds a key the word finds.
  bool foundAny(const std::string& word);
  // Sends keys of files just shared to every mesh link, as a diffusion answer no one asked for.
  void offerKeys(const KeyList& keys);
  void requestConditionalDiffusion();
  // A conditional diffusion request on that link, unless this node's own requests would
  // overrun the link's answer window; true when sent.
  bool sendConditionalDiffusionRequest(const Connection& link, uint32_t mode,
                                       const std::string& keyword);
  std::shared_ptr<NyQuery> makeQuery(bool downstream, const std::string& keyword);
  void addSearchWord(const std::string& word);
  // A new word's one-off: an upward query on every upstream link, a downstream query on every
  // downstream link and a conditional diffusion request on every link.
  void burst(const std::string& word);
  void removeSearchWord(const std::string& word);
  void dropQuery(NyQuery& query);
  void handleQuery(std::shared_ptr<NyQuery> query);
  // A random upstream link whose node is none of the via nodes.
  std::optional<InternetAddress> pickUpstreamLink(const std::vector<ViaNode>& via);
  bool pathContainsSelf(const std::vector<ViaNode>& via);
  void routeQuery(std::shared_ptr<NyQuery> query);
  void returnResponse(std::shared_ptr<NyQuery> query);
  void answerConditionalDiffusion(const ReceivedCommand& received);
  void answerDiffusion(const ReceivedCommand& received);
  KeyList searchKeys(const KeySearch& search);

  // How many keys an answer to a node of that speed holds (before the random cut of very
  // large answers); 0 when such a node is not answered.
  uint32_t answerSize(uint32_t senderSpeed);
  std::vector<std::string> searchWords() const;
  // The clock of the stamps and windows, in seconds; tests set their own.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

 private:
  struct Hop {
    InternetAddress address;
    bool downward;
  };
  // A random mesh link whose node is none of the via nodes: upstream only, or either way.
  std::optional<Hop> pickLink(const std::vector<ViaNode>& via, bool eitherWay);
  // Handles one mail; exceptions go to the caller.
  int dispatch(const Mail& mail);
  void beat(int64_t which);
  void send(uint32_t mode, std::optional<InternetAddress> target,
            std::shared_ptr<NyCommand> command);
  std::string chooseWord();
  // The search words that are neither empty nor hash searches.
  std::vector<std::string> plainWords() const;
  bool fewNodes();
  ViaNode self();
  int64_t now() const { return clock_(); }
  std::shared_ptr<NyQuery> diffusionAnswer(uint16_t queryId, const KeyList& keys);
  // A diffusion answer: a query of the keys, addressed to the sender.
  void sendAnswer(const ReceivedCommand& received, uint16_t queryId, const KeyList& keys);
  bool windowAdmits();
  // Whether one more conditional diffusion request to that link stays within its window.
  bool conditionalRoom(uint64_t link, int64_t t);
  // Sends the bursts of words added while the last one was too recent, oldest first.
  void sendWaitingBurst();

  uint32_t counter_ = 0;
  std::map<std::string, int> searchWords_;
  ConnectionTable& upstream_;
  ConnectionTable& downstream_;
  int64_t lastImmediateQuery_ = 0;
  // Words whose burst waits for the gap after the previous one.
  std::deque<std::string> waitingBursts_;
  // The same words, looked up without a walk of the queue (thousands wait at a start).
  std::set<std::string> waitingWords_;
  // When this node sent conditional diffusion requests to each link, within the window.
  std::map<uint64_t, std::deque<int64_t>> conditionalSent_;
  int64_t windowStart_ = 0;
  uint32_t windowCount_ = 0;
  std::function<int64_t()> clock_;
};

// Adds keys to a query as long as its frame stays within what a peer accepts, also after one
// more via node; returns how many were added.
size_t appendKeys(NyQuery& query, const KeyList& keys);

}  // namespace mivel
