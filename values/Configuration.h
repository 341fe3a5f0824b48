#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "values/ProtocolKeys.h"

namespace mivel {

// A value that the user-interface thread may change while engine threads read it; a copy
// takes a snapshot.
template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(T value) : value_(std::move(value)) {}
  SharedValue(const SharedValue& other) : value_(other.get()) {}
  SharedValue& operator=(const SharedValue& other) {
    if (this != &other) set(other.get());
    return *this;
  }
  SharedValue& operator=(T value) {
    set(std::move(value));
    return *this;
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Every tunable value of the engine. Made once when the engine is built, filled from the
// settings file, and shared through the Environment. The values a user changes while the node
// runs (port, speed, keywords, query links, pacing) are SharedValues, read safely from any thread.
class Configuration {
 public:
  using Keywords = std::array<std::string, 3>;
  static constexpr int32_t kDefaultQueryLinks = 1;
  static constexpr int32_t kDefaultKeyLimit = 30000;
  // A mesh lab may keep fewer keys per node, so that a few thousand shared files stand to a
  // table as a large mesh's library does to a full one.
  static constexpr int32_t kLowestLabKeyLimit = 10;
  // A beat's walks, at most: more upstream links than a node keeps.
  static constexpr int32_t kMaxQueryLinks = 16;

  // A rate cap that keeps the old pacing: every upload (download) rests this long after each
  // block, whatever the others do.
  static constexpr int32_t kRestAfterEachBlock = -1;
  static constexpr int32_t kBlockRestMs = 10;
  // About 8 GB/s, beyond any line; a day's rest per block.
  static constexpr int32_t kHighestRateCap = 8 * 1024 * 1024;
  static constexpr int32_t kLongestPace = 86400000;

  Configuration();

  // Restores the initial values (except the five that reset leaves alone) and draws a fresh
  // query number.
  void reset();
  void restore() { reset(); }

  void setConnectionTimeout(int32_t seconds) { connectionTimeout_ = seconds; }
  void setNodeReferenceFile(const std::string& name) { nodeReferenceFile_ = name; }
  void setDownloadListFile(const std::string& name) { downloadListFile_ = name; }
  void setLineSpeed(int32_t speed) { lineSpeed_.set(speed); }
  void setNodeTableSize(int32_t size) { nodeTableSize_ = size; }
  void setListeningPort(uint16_t port) { listeningPort_.set(port); }
  void setSecondPort(uint16_t port) { secondPort_ = port; }
  void setOutgoingLinkCount(int32_t count) { outgoingLinkCount_ = count; }
  void setIncomingLinkLimit(int32_t limit) { incomingLinkLimit_ = limit; }
  void setRefusalFlag(bool refuse) { refusalFlag_ = refuse; }
  void setKeyword(size_t index, const std::string& keyword) {
    Keywords keywords = keywords_.get();
    keywords.at(index) = keyword;
    keywords_.set(keywords);
  }
  void setKeywords(const Keywords& keywords) { keywords_.set(keywords); }
  void setIncomingTransferLimit(int32_t limit) { incomingTransferLimit_ = limit; }
  void setKeyLimit(int32_t limit) { keyLimit_ = limit; }
  void setCacheFolder(const std::string& folder) { cacheFolder_ = folder; }
  void setDownloadFolder(const std::string& folder) { downloadFolder_ = folder; }
  void setUploadFolder(const std::string& folder) { uploadFolder_ = folder; }
  void setExtraText(const std::string& text) { extraText_ = text; }
  void setValueA(int32_t v) { valueA_ = v; }
  void setValueB(int32_t v) { valueB_ = v; }
  void setUploadLimit(int32_t limit) { uploadLimit_ = limit; }
  void setDownloadLimit(int32_t limit) { downloadLimit_ = limit; }
  // Pacing; read by the workers at every block, so a change applies at once.
  void setUploadRateCap(int32_t kilobytesPerSecond) { uploadRateCap_.set(kilobytesPerSecond); }
  void setDownloadRateCap(int32_t kilobytesPerSecond) { downloadRateCap_.set(kilobytesPerSecond); }
  void setLocalWorkPace(int32_t milliseconds) { localWorkPace_.set(milliseconds); }
  void setQueryLinks(int32_t links) { queryLinks_.set(links); }

  int32_t connectionTimeout() const { return connectionTimeout_; }
  const std::string& nodeReferenceFile() const { return nodeReferenceFile_; }
  uint16_t listeningPort() const { return listeningPort_.get(); }
  uint16_t secondPort() const { return secondPort_; }
  int32_t lineSpeed() const { return lineSpeed_.get(); }
  int32_t nodeTableSize() const { return nodeTableSize_; }
  int32_t outgoingLinkCount() const { return outgoingLinkCount_; }
  int32_t incomingLinkLimit() const { return incomingLinkLimit_; }
  bool refusalFlag() const { return refusalFlag_; }
  std::string keyword(size_t index) const { return keywords_.get().at(index); }
  Keywords keywords() const { return keywords_.get(); }
  int32_t incomingTransferLimit() const { return incomingTransferLimit_; }
  int32_t keyLimit() const { return keyLimit_; }
  int32_t queryNumber() const { return queryNumber_; }
  const std::string& cacheFolder() const { return cacheFolder_; }
  const std::string& downloadFolder() const { return downloadFolder_; }
  const std::string& uploadFolder() const { return uploadFolder_; }
  // The cache folder and the index database file, joined.
  std::string indexDatabasePath() const { return cacheFolder_ + "/" + indexDatabaseFile_; }
  // The trip that this node's own keys carry.
  const std::string& extraText() const { return extraText_; }
  int32_t valueA() const { return valueA_; }
  int32_t valueB() const { return valueB_; }
  int32_t uploadLimit() const { return uploadLimit_; }
  int32_t downloadLimit() const { return downloadLimit_; }
  // KB/s (1024 bytes) shared by all uploads (downloads) of the node; 0 for no cap;
  // kRestAfterEachBlock for the old rest after each block.
  int32_t uploadRateCap() const { return uploadRateCap_.get(); }
  int32_t downloadRateCap() const { return downloadRateCap_.get(); }
  // Milliseconds the encoder and the decoder rest after each block; 0 for none.
  int32_t localWorkPace() const { return localWorkPace_.get(); }
  // How many upstream links the query of each three-second beat climbs, each its own walk.
  int32_t queryLinks() const { return queryLinks_.get(); }
  int32_t value10() const { return value10_; }
  const std::string& settingsFile() const { return settingsFile_; }
  const std::string& downloadListFile() const { return downloadListFile_; }

  // This node's own IPv4 address (host order, first octet most significant); 0 until the
  // engine has looked it up or the user has given one.
  uint32_t ownAddress() const { return ownAddress_; }
  void setOwnAddress(uint32_t address) { ownAddress_ = address; }
  // The local IPv4 address the node listens on (host order); 0 for every address of the host.
  // Read by the node task when its listener (re)starts.
  uint32_t bindAddress() const { return bindAddress_.get(); }
  void setBindAddress(uint32_t address) { bindAddress_.set(address); }

  // The fixed keys of the wire protocol; the engine hands them to the codecs at start-up.
  const ProtocolKeys& protocolKeys() const { return protocolKeys_; }
  void setProtocolKeys(const ProtocolKeys& keys) { protocolKeys_ = keys; }

  // Where the web server listens ("PORT", "ADDRESS:PORT", either followed by "remote" to allow
  // an address other than loopback); empty while it is off.
  const std::string& http() const { return http_; }
  void setHttp(const std::string& text) { http_ = text; }

  // Whether the web server hands the nodes this node knows to anyone who asks (/nodes.txt).
  bool shareNodes() const { return shareNodes_.get(); }
  void setShareNodes(bool on) { shareNodes_.set(on); }
  // Whether the node keeps its port mapped on the local internet gateway (UPnP) while it runs.
  bool upnp() const { return upnp_.get(); }
  void setUpnp(bool on) { upnp_.set(on); }

 private:
  std::string nodeReferenceFile_;
  std::string cacheFolder_;
  std::string indexDatabaseFile_;
  std::string downloadFolder_;
  std::string uploadFolder_;
  std::string settingsFile_;
  std::string downloadListFile_;
  int32_t keyLimit_ = 0;
  int32_t queryNumber_ = 0;
  SharedValue<uint16_t> listeningPort_;
  uint16_t secondPort_ = 0;
  SharedValue<int32_t> lineSpeed_;
  int32_t nodeTableSize_ = 0;
  int32_t outgoingLinkCount_ = 0;
  int32_t incomingLinkLimit_ = 0;
  int32_t incomingTransferLimit_ = 0;
  bool refusalFlag_ = false;
  int32_t connectionTimeout_ = 0;
  int32_t value10_ = 10;
  int32_t valueA_ = 1;
  int32_t valueB_ = 1;
  int32_t uploadLimit_ = 3;
  int32_t downloadLimit_ = 3;
  SharedValue<int32_t> uploadRateCap_{kRestAfterEachBlock};
  SharedValue<int32_t> downloadRateCap_{kRestAfterEachBlock};
  SharedValue<int32_t> localWorkPace_{kBlockRestMs};
  SharedValue<int32_t> queryLinks_{kDefaultQueryLinks};
  std::string extraText_;
  SharedValue<Keywords> keywords_;
  uint32_t ownAddress_ = 0;
  SharedValue<uint32_t> bindAddress_{0};
  ProtocolKeys protocolKeys_;
  std::string http_;
  SharedValue<bool> shareNodes_{false};
  SharedValue<bool> upnp_{false};
};

}  // namespace mivel
