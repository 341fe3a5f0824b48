#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/DownloadItem.h"
#include "platform/InternetAddress.h"

namespace mivel {

class Environment;
class UIRSearch;

// The rows of the list pages, read from the engine's tables under their locks, the same for
// every front end (console, window, web API); each front end only formats them.

// Waiting, downloading, decoding (every block is in, the file is being checked and written into
// the download folder), complete (the file is there), failed (the blocks made another file than
// the hash names: they were dropped and the file is fetched again), searching (added from a share
// link; the mesh is searched for the hash and no holder is known yet).
using DownloadState = DownloadItem::State;
// "待機", "DL中", "変換中", "完了", "検証失敗", "検索中".
const char* downloadStateText(DownloadState state);

struct DownloadRow {
  std::shared_ptr<DownloadItem> item;  // for the actions a front end offers on the row
  std::vector<uint8_t> hash;
  std::string hashText;  // lower-case hexadecimal
  std::string name;
  uint64_t size = 0;
  uint32_t sources = 0;
  DownloadState state = DownloadState::kWaiting;
  uint32_t receivedBlocks = 0;
  uint32_t totalBlocks = 0;
  uint32_t percent = 0;  // of the blocks received
  uint32_t rate = 0;     // bytes per second, of every downloader on the file
  // Time left at the current rate; unknown while nothing arrives.
  std::optional<uint64_t> secondsLeft;
};

struct CacheRow {
  std::vector<uint8_t> hash;
  std::string hashText;
  std::string name;
  uint64_t size = 0;
  uint32_t percent = 0;  // of the file's blocks present
  uint32_t referredBlocks = 0;
  bool complete = false;
};

struct TaskRow {
  std::string type;  // "Uploader", "Downloader", "Decoder", "Encoder"
  std::vector<uint8_t> hash;
  std::string hashText;  // empty while an encoder has not hashed its file yet
  std::string target;    // the file's name
  uint64_t size = 0;
  // Over the whole file: a downloader shows the file's blocks received, an uploader how far
  // into the file it has served.
  uint32_t percent = 0;
  uint32_t rate = 0;  // bytes per second
};

struct NodeRow {
  std::string type;  // "UP", "DOWN", "UL", "DL" for links, "WAIT" for known nodes without one
  InternetAddress address;
  uint64_t key = 0;
  uint32_t score = 0;
  uint32_t speed = 0;
  uint32_t rate = 0;  // bytes per second over the link
  uint32_t age = 0;   // seconds the link is open
  std::array<std::string, 3> keywords;
};

// The download list, in its order.
std::vector<DownloadRow> downloadRows(Environment& environment);
// The cache index entries whose names hold the words ("-word" excludes); every entry for none.
std::vector<CacheRow> cacheRows(Environment& environment, const std::string& words = "");
// Running workers: uploaders, downloaders, decoders, then encoders.
std::vector<TaskRow> taskRows(Environment& environment);
// Links (upstream, downstream, transfers in, transfers out), then the known nodes without a
// link, best first. Links' ages count from now (0: the current time).
std::vector<NodeRow> nodeRows(Environment& environment, int64_t now = 0);

// A found key, copied out of the key table on the thread that may read it.
struct KeyRow {
  std::string hashText;
  std::string name;
  uint32_t size = 0;
  uint32_t popularity = 0;
  std::string type;
  uint32_t refBlock = 0;
  std::string trip;
  std::optional<std::string> holder;
};
std::vector<KeyRow> keyRows(const UIRSearch& keys);

// What names a row across refreshes: the hash; the address for nodes; the type and the hash for
// tasks (the file's name while an encoder has not hashed it yet).
std::string rowKey(const KeyRow& row);
std::string rowKey(const DownloadRow& row);
std::string rowKey(const CacheRow& row);
std::string rowKey(const TaskRow& row);
std::string rowKey(const NodeRow& row);

// Keeps apart the rows of a key met more than once in a list (two holders of one file): from
// the second on, the n-th row of a key is named "KEY#n", and so again next time.
template <class Key>
class RowKeys {
 public:
  Key operator()(Key key) {
    const size_t times = ++seen_[key];
    if (times > 1) key += ("#" + std::to_string(times)).c_str();
    return key;
  }

 private:
  std::unordered_map<Key, size_t> seen_;
};

}  // namespace mivel
