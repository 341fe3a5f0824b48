/*
 * Sets a configuration's initial values. reset assigns file names, ports, limits, pacing, protocol
 * keys and keywords. Fields it does not assign, such as the own and bind addresses, keep what they
 * hold, so a later reset does not clear them.
 */
#include "values/Configuration.h"

#include "platform/Random.h"

namespace mivel {

Configuration::Configuration() {
  reset();
  // Replaces reset's random draw, so a new configuration starts at query number 0.
  queryNumber_ = 0;
}

void Configuration::reset() {
  nodeReferenceFile_ = "Noderef.txt";
  cacheFolder_ = "cache";
  indexDatabaseFile_ = "index.db";
  downloadFolder_ = "down";
  uploadFolder_ = "up";
  settingsFile_ = "mivel.stt";
  downloadListFile_ = "download.stt";
  keyLimit_ = kDefaultKeyLimit;
  queryNumber_ = static_cast<int32_t>(randomNumber());
  listeningPort_ = 3129;
  secondPort_ = 46490;
  lineSpeed_ = 120;
  nodeTableSize_ = 600;
  outgoingLinkCount_ = 2;
  incomingLinkLimit_ = 5;
  incomingTransferLimit_ = 15;
  refusalFlag_ = false;
  connectionTimeout_ = 3;
  queryLinks_ = kDefaultQueryLinks;
  extraText_.clear();
  uploadRateCap_ = kRestAfterEachBlock;
  downloadRateCap_ = kRestAfterEachBlock;
  localWorkPace_ = kBlockRestMs;
  protocolKeys_ = ProtocolKeys();
  keywords_ = Keywords{"【もせ】音楽情報交換スレ【アルバム】", "自主制作映画 ", "合法"};
}

}  // namespace mivel
