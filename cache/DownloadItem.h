#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cache/BlockBitmap.h"
#include "cache/Distributor.h"
#include "runtime/Object.h"

namespace mivel {

// A file the user wants: its identity, the nodes known to hold it, the blocks received so far,
// and the counters the control task schedules downloads by. Shared between the control task,
// the downloaders working on it and the front end; every member is guarded by the item's own
// monitor.
class DownloadItem : public Object {
 public:
  static constexpr uint32_t kInitialRequestLimit = 64;
  static constexpr uint32_t kMaxRequestLimit = 512;
  // Most sources kept for one file: keys from other nodes may name any number of addresses.
  static constexpr uint32_t kMaxSources = 1024;

  DownloadItem(std::vector<uint8_t> hash, uint64_t size, std::string name);

  static uint64_t sourceKey(const SourceNode& node) { return node.key(); }
  // Adds a source unless one with the same node key is there; true when added. With kMaxSources
  // sources a new one takes the place of one that was tried and is now idle, or is refused.
  bool addSource(const SourceNode& node);
  std::shared_ptr<Distributor> findSource(const SourceNode& node) const;
  void removeSource(const SourceNode& node);
  // Every source, in node key order.
  std::vector<std::shared_ptr<Distributor>> sources() const;
  uint32_t sourceCount() const;

  std::string name() const;
  void setName(const std::string& name);
  // An empty name takes the last component of the path.
  void fillName(const std::string& path);
  const std::vector<uint8_t>& hash() const { return hash_; }
  // Lower-case hexadecimal of the hash: the item's key in the download list.
  std::string hashText() const;
  uint64_t size() const { return size_; }
  uint32_t blockCount() const;
  // Blocks received among the file's blocks.
  uint32_t presentBlocks() const;

  uint32_t requestLimit() const;
  // 513 and more store 512.
  void setRequestLimit(uint32_t limit);
  void doubleRequestLimit();
  void resetRequestLimit();

  // Counts down by one; from 0 it starts over at 255. Returns the new value.
  int32_t countDown();
  int32_t countdown() const;
  bool inUse() const;
  int32_t users() const;
  void addUser();
  // One user fewer; below zero is a programming error (Error).
  void releaseUser();
  // Marks the item finished (and its countdown 0): every block is in, the file is yet to be
  // written into the download folder.
  void setFinished();
  bool finished() const;
  // Marks the file written into the download folder. Until then the item is kept in the list
  // file, so that a decode cut short is done again at the next start.
  void setDecoded();
  bool decoded() const;

  // The whole file the blocks made did not match the hash: the blocks are gone and the file is
  // fetched again (the item is no longer finished). Gives the sources that served those blocks.
  std::vector<SourceNode> failCheck();
  // How often the item's file failed its check.
  uint32_t checkFailures() const;
  // A source delivered blocks of the file; the blocks are its doing should the file fail.
  void noteServed(const SourceNode& source);
  // The sources that delivered blocks since the file last failed its check.
  std::vector<SourceNode> servedBy() const;

  // An item added from a share link takes only the keys that agree with the link's size and
  // name, and is searching until the first such key names a holder.
  bool fromLink() const;
  void setFromLink(bool fromLink);
  // Notes why a key was refused for the item; true the first time for that reason, so that a key
  // that comes again and again is told once.
  bool noteRefusal(const std::string& reason);

  // Where the item stands, as the front ends show it. Failed: the last file put together did not
  // match the hash, and nothing has come in since. Searching: from a link, no holder known yet.
  enum class State { kWaiting, kDownloading, kDecoding, kComplete, kFailed, kSearching };
  State state() const;
  bool flag() const;
  void setFlag(bool flag);
  uint32_t value() const;
  void setValue(uint32_t value);

  BlockBitmap bitmap() const;
  void mergeBitmap(const BlockBitmap& other);
  void markBlock(uint32_t block);
  // Serialises the merges into this file's block database.
  std::mutex& mergeLock() { return *mergeLock_; }

 private:
  mutable std::recursive_mutex monitor_;
  std::vector<uint8_t> hash_;
  uint64_t size_;
  std::string name_;
  std::map<uint64_t, std::shared_ptr<Distributor>> sources_;
  int32_t countdown_ = 0;
  int32_t users_ = 0;
  uint32_t requestLimit_ = kInitialRequestLimit;
  bool finished_ = false;
  bool decoded_ = false;
  bool failed_ = false;
  bool fromLink_ = false;
  std::set<std::string> refusals_;
  uint32_t checkFailures_ = 0;
  std::vector<SourceNode> servedBy_;
  bool flag_ = false;
  uint32_t value_ = 0;
  BlockBitmap bitmap_;
  std::shared_ptr<std::mutex> mergeLock_ = std::make_shared<std::mutex>();
};

// The run of blocks one downloader fetches.
class DownloadFile : public Object {
 public:
  DownloadFile(std::vector<uint8_t> hash, uint32_t fileSize, uint32_t firstBlock,
               uint32_t blockCount)
      : hash(std::move(hash)), fileSize(fileSize), firstBlock(firstBlock), blockCount(blockCount) {}

  std::vector<uint8_t> hash;
  uint32_t fileSize;  // low 32 bits, as requests carry it
  uint32_t firstBlock;
  uint32_t blockCount;
};

}  // namespace mivel
