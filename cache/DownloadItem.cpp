/*
 * Holds one wanted file's shared state behind a recursive monitor: its sources keyed by node, its
 * received-block bitmap, request limit, countdown, user count and the flags that state() turns
 * into a front-end status. Sources come in through addSource, capped at kMaxSources. Blocks are
 * recorded through markBlock or mergeBitmap. setFinished and setDecoded move the item toward
 * completion, while failCheck throws the blocks away and hands back the sources blamed for them.
 * Because the monitor is recursive, one locked method can call another.
 */
#include "cache/DownloadItem.h"

#include <algorithm>
#include <utility>

#include "platform/Exception.h"
#include "platform/Hex.h"

namespace mivel {

DownloadItem::DownloadItem(std::vector<uint8_t> hash, uint64_t size, std::string name)
    : hash_(std::move(hash)), size_(size), name_(std::move(name)) {}

bool DownloadItem::addSource(const SourceNode& node) {
  std::lock_guard lock(monitor_);
  // A node already listed is not added again and keeps its existing record.
  if (sources_.count(node.key()) != 0) return false;
  if (sources_.size() >= kMaxSources) {
    // Room is made only by a source that was tried, failed and is not in use: untried ones
    // keep their chance, and a flood of made-up addresses cannot grow the list.
    auto spent = std::find_if(sources_.begin(), sources_.end(), [](const auto& entry) {
      const Distributor& source = *entry.second;
      // A priority other than kFreshPriority means acquire() or setPriority() has run, so the
      // source was tried at least once.
      return source.isIdle() && !source.inUse() && source.priority() != Distributor::kFreshPriority;
    });
    // When every source is untried, busy or not idle, the new node is turned away.
    if (spent == sources_.end()) return false;
    sources_.erase(spent);
  }
  sources_.emplace(node.key(), std::make_shared<Distributor>(node));
  return true;
}

std::shared_ptr<Distributor> DownloadItem::findSource(const SourceNode& node) const {
  std::lock_guard lock(monitor_);
  auto it = sources_.find(node.key());
  // A shared pointer is returned so a caller's copy stays valid even if the source is removed
  // afterwards.
  return it == sources_.end() ? nullptr : it->second;
}

void DownloadItem::removeSource(const SourceNode& node) {
  std::lock_guard lock(monitor_);
  sources_.erase(node.key());
}

std::vector<std::shared_ptr<Distributor>> DownloadItem::sources() const {
  std::lock_guard lock(monitor_);
  std::vector<std::shared_ptr<Distributor>> result;
  // Pointers are copied out so callers can walk the sources without holding the monitor.
  for (const auto& [key, source] : sources_) result.push_back(source);
  return result;
}

uint32_t DownloadItem::sourceCount() const {
  std::lock_guard lock(monitor_);
  return static_cast<uint32_t>(sources_.size());
}

std::string DownloadItem::name() const {
  std::lock_guard lock(monitor_);
  return name_;
}

void DownloadItem::setName(const std::string& name) {
  std::lock_guard lock(monitor_);
  name_ = name;
}

void DownloadItem::fillName(const std::string& path) {
  std::lock_guard lock(monitor_);
  if (!name_.empty()) return;
  size_t cut = path.find_last_of("/\\");
  // Both '/' and '\\' count as separators. Example: "a/b\\c.txt" gives "c.txt", and a path with no
  // separator is taken whole.
  name_ = cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string DownloadItem::hashText() const {
  return toHex(hash_);
}

uint32_t DownloadItem::blockCount() const {
  return static_cast<uint32_t>(blockCountOf(size_));
}

uint32_t DownloadItem::presentBlocks() const {
  std::lock_guard lock(monitor_);
  // Only bits within the file's own block count are counted.
  return bitmap_.count(blockCountOf(size_));
}

uint32_t DownloadItem::requestLimit() const {
  std::lock_guard lock(monitor_);
  return requestLimit_;
}

void DownloadItem::setRequestLimit(uint32_t limit) {
  std::lock_guard lock(monitor_);
  // Example: 600 stores 512 and 100 stores 100.
  requestLimit_ = std::min(limit, kMaxRequestLimit);
}

void DownloadItem::doubleRequestLimit() {
  std::lock_guard lock(monitor_);
  // setRequestLimit takes the monitor again, which the recursive mutex allows. Example: doubling
  // from 64 gives 128, 256, 512, and then stays at 512.
  setRequestLimit(requestLimit_ * 2);
}

void DownloadItem::resetRequestLimit() {
  setRequestLimit(kInitialRequestLimit);
}

int32_t DownloadItem::countDown() {
  std::lock_guard lock(monitor_);
  // Example: 3 becomes 2, and 0 becomes 255. Since setFinished stores 0, the next countDown on a
  // finished item returns 255.
  countdown_ = countdown_ == 0 ? 255 : countdown_ - 1;
  return countdown_;
}

int32_t DownloadItem::countdown() const {
  std::lock_guard lock(monitor_);
  return countdown_;
}

bool DownloadItem::inUse() const {
  std::lock_guard lock(monitor_);
  return users_ > 0;
}

int32_t DownloadItem::users() const {
  std::lock_guard lock(monitor_);
  return users_;
}

void DownloadItem::addUser() {
  std::lock_guard lock(monitor_);
  ++users_;
}

void DownloadItem::releaseUser() {
  std::lock_guard lock(monitor_);
  // The count is left unchanged when this throws.
  if (users_ <= 0) throw Error("DownloadItem: more users released than added");
  --users_;
}

void DownloadItem::setFinished() {
  std::lock_guard lock(monitor_);
  finished_ = true;
  countdown_ = 0;
}

bool DownloadItem::finished() const {
  std::lock_guard lock(monitor_);
  return finished_;
}

void DownloadItem::setDecoded() {
  std::lock_guard lock(monitor_);
  decoded_ = true;
}

bool DownloadItem::decoded() const {
  std::lock_guard lock(monitor_);
  return decoded_;
}

std::vector<SourceNode> DownloadItem::failCheck() {
  std::lock_guard lock(monitor_);
  // The item goes back to unfinished and undecoded with an empty bitmap, so state() reports
  // kFailed until a source serves again.
  finished_ = false;
  decoded_ = false;
  failed_ = true;
  ++checkFailures_;
  bitmap_.clear();
  // The list is handed out and emptied, so a later failure blames only sources that served after
  // this one.
  return std::exchange(servedBy_, {});
}

uint32_t DownloadItem::checkFailures() const {
  std::lock_guard lock(monitor_);
  return checkFailures_;
}

void DownloadItem::noteServed(const SourceNode& source) {
  std::lock_guard lock(monitor_);
  // Clearing failed_ takes the item out of kFailed on the first delivery after a failed check.
  failed_ = false;
  // A linear search keeps each source listed once.
  if (std::find(servedBy_.begin(), servedBy_.end(), source) == servedBy_.end()) {
    servedBy_.push_back(source);
  }
}

std::vector<SourceNode> DownloadItem::servedBy() const {
  std::lock_guard lock(monitor_);
  return servedBy_;
}

DownloadItem::State DownloadItem::state() const {
  std::lock_guard lock(monitor_);
  // Order of precedence: any user makes the item downloading. An unfinished item is failed, then
  // searching, then waiting. A finished item is complete or decoding. Example: a link item with no
  // users and no sources reads kSearching, and kWaiting once a source is added.
  if (users_ > 0) return State::kDownloading;
  if (!finished_) {
    if (failed_) return State::kFailed;
    return fromLink_ && sources_.empty() ? State::kSearching : State::kWaiting;
  }
  return decoded_ ? State::kComplete : State::kDecoding;
}

bool DownloadItem::fromLink() const {
  std::lock_guard lock(monitor_);
  return fromLink_;
}

void DownloadItem::setFromLink(bool fromLink) {
  std::lock_guard lock(monitor_);
  fromLink_ = fromLink;
}

bool DownloadItem::noteRefusal(const std::string& reason) {
  // Bounded: keys may name any number of holders.
  static constexpr size_t kMostRefusals = 64;
  std::lock_guard lock(monitor_);
  // Once 64 distinct reasons are stored, every new reason returns false as well, so further kinds
  // of refusal are not reported.
  if (refusals_.count(reason) != 0 || refusals_.size() >= kMostRefusals) return false;
  refusals_.insert(reason);
  return true;
}

bool DownloadItem::flag() const {
  std::lock_guard lock(monitor_);
  return flag_;
}

void DownloadItem::setFlag(bool flag) {
  std::lock_guard lock(monitor_);
  flag_ = flag;
}

uint32_t DownloadItem::value() const {
  std::lock_guard lock(monitor_);
  return value_;
}

void DownloadItem::setValue(uint32_t value) {
  std::lock_guard lock(monitor_);
  value_ = value;
}

BlockBitmap DownloadItem::bitmap() const {
  std::lock_guard lock(monitor_);
  // The caller gets a copy, taken under the monitor.
  return bitmap_;
}

void DownloadItem::mergeBitmap(const BlockBitmap& other) {
  std::lock_guard lock(monitor_);
  bitmap_.merge(other);
}

void DownloadItem::markBlock(uint32_t block) {
  std::lock_guard lock(monitor_);
  bitmap_.set(block);
}

}  // namespace mivel
