/*
 * Builds the display rows that front ends show, from the engine's tables: downloads joined with
 * the speeds of their running downloaders, cache entries matched by the header table's search, the
 * workers of the four task tables, linked and waiting nodes, and found keys. Progress figures all
 * go through percentOf, which clamps and handles an empty whole. The rowKey overloads give each
 * kind of row an identity string: a hash, a task type with its hash or label, or a node address.
 */
#include "ui/Rows.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "cache/BlockBitmap.h"
#include "cache/CacheDecoder.h"
#include "cache/CacheEncoder.h"
#include "cache/CacheHeaderTable.h"
#include "cache/DownloadList.h"
#include "cache/Downloader.h"
#include "cache/LikePattern.h"
#include "cache/Uploader.h"
#include "network/ConnectionTable.h"
#include "network/NodeTable.h"
#include "platform/Hex.h"
#include "runtime/Environment.h"
#include "runtime/WorkerTable.h"
#include "ui/UIRSearch.h"

namespace mivel {

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;
// The block size in bytes, used to turn byte counts into blocks and received blocks back into
// bytes.
constexpr uint64_t kBlockBytes = 65536;

uint32_t percentOf(uint64_t part, uint64_t whole) {
  // The part is clamped to the whole and an empty whole counts as done: 3 of 8 gives 37, 9 of 8
  // gives 100, and 0 of 0 gives 100.
  return static_cast<uint32_t>(whole == 0 ? 100 : std::min<uint64_t>(part, whole) * 100 / whole);
}

CacheRow cacheRow(const CacheHeader& header) {
  CacheRow row;
  row.hash = header.hash;
  row.hashText = toHex(header.hash);
  row.name = header.name;
  row.size = header.size;
  row.complete = header.isCompleted();
  uint64_t blocks = blockCountOf(header.size);
  // A file with no blocks shows 100 only when complete. Otherwise the bitmap is counted over no
  // more than kMaxBlocks blocks.
  row.percent =
      blocks == 0 ? (row.complete ? 100 : 0)
                  : percentOf(header.bitmap.count(std::min<uint64_t>(blocks, kMaxBlocks)), blocks);
  row.referredBlocks = header.referred_count;
  return row;
}

TaskRow taskRow(const WorkerTask& worker, std::vector<uint8_t> hash, uint64_t size) {
  TaskRow row;
  row.type = worker.typeName();
  // A worker with no hash gets empty hash text, and rowKey then falls back to its label.
  row.hashText = hash.empty() ? "" : toHex(hash);
  row.hash = std::move(hash);
  row.target = worker.label();
  row.size = size;
  row.percent = worker.percent();
  row.rate = worker.speed();
  return row;
}

TaskRow taskRow(const Uploader& uploader) {
  const UploadFile& file = uploader.uploadFile();
  TaskRow row = taskRow(uploader, file.hash, file.fileSize);
  // Progress counts whole blocks from the file's first block. For example, firstBlock 10 with
  // 200000 bytes done gives 10 + 3 = 13 blocks reached.
  const uint64_t reached = uint64_t{file.firstBlock} + uploader.done() / kBlockBytes;
  row.percent = percentOf(reached, blockCountOf(file.fileSize));
  return row;
}

TaskRow taskRow(const Downloader& downloader) {
  const auto& item = downloader.item();
  TaskRow row = taskRow(downloader, downloader.hash(), item->size());
  // A downloader's progress comes from the blocks its item holds, not from the worker's own
  // percent.
  row.percent = percentOf(item->presentBlocks(), item->blockCount());
  return row;
}

TaskRow taskRow(const CacheDecoder& decoder) {
  return taskRow(decoder, decoder.hash(), decoder.fileSize());
}

TaskRow taskRow(const CacheEncoder& encoder) {
  // The encoder learns its size as it reads; the file tells it without racing the worker.
  std::error_code ec;
  const auto size = std::filesystem::file_size(encoder.sourcePath(), ec);
  return taskRow(encoder, encoder.digest(), ec ? 0 : size);
}

template <class W>
void addTaskRows(WorkerTable<W>& table, std::vector<TaskRow>& rows) {
  // Each worker goes through the taskRow overload that matches its type.
  for (const auto& worker : table.values()) rows.push_back(taskRow(*worker));
}

NodeRow nodeRow(const char* type, const NodeDetails& node, uint32_t rate, uint32_t age) {
  NodeRow row;
  row.type = type;
  row.address = node.address();
  row.key = node.key();
  row.score = node.score();
  row.speed = node.speed();
  row.rate = rate;
  row.age = age;
  row.keywords = node.keywords();
  return row;
}

}  // namespace

// Every state the switch names returns its own text; kWaiting, and any value the switch does not
// name, ends at the final return.
const char* downloadStateText(DownloadState state) {
  switch (state) {
    case DownloadState::kDownloading:
      return "DL中";
    case DownloadState::kDecoding:
      return "変換中";
    case DownloadState::kComplete:
      return "完了";
    case DownloadState::kFailed:
      return "検証失敗";
    case DownloadState::kSearching:
      return "検索中";
    case DownloadState::kWaiting:
      break;
  }
  return "待機";
}

std::vector<DownloadRow> downloadRows(Environment& environment) {
  // Each table is read under its own lock, one after the other, never two at once.
  std::vector<std::shared_ptr<DownloadItem>> items = environment.downloadList().values();
  std::vector<std::shared_ptr<Downloader>> downloaders = environment.downloaderTable().values();
  std::vector<DownloadRow> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    DownloadRow row;
    row.item = item;
    row.hash = item->hash();
    row.hashText = item->hashText();
    row.name = item->name();
    row.size = item->size();
    row.sources = item->sourceCount();
    row.state = item->state();
    row.receivedBlocks = item->presentBlocks();
    row.totalBlocks = item->blockCount();
    row.percent = percentOf(row.receivedBlocks, row.totalBlocks);
    // Several downloaders may fetch one file, so the row's rate is the sum of their speeds.
    for (const auto& downloader : downloaders) {
      if (downloader->hash() == row.hash) row.rate += downloader->speed();
    }
    if (row.rate > 0) {
      uint64_t received = std::min<uint64_t>(uint64_t{row.receivedBlocks} * kBlockBytes, row.size);
      // The received bytes are capped at the size, because the last block may be partial, and the
      // division rounds up. For example, a 1000000-byte file with 10 blocks (655360 bytes)
      // received at 100000 bytes/s gives ceil(344640/100000) = 4 seconds.
      row.secondsLeft = (row.size - received + row.rate - 1) / row.rate;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<CacheRow> cacheRows(Environment& environment, const std::string& words) {
  std::vector<CacheRow> rows;
  // Blanks hold no word and list everything, as no text does: the table's search cannot make a
  // statement without a word.
  const bool noWord = searchWords(words).empty();
  for (const CacheHeader& header :
       environment.cacheHeaderTable().search(noWord ? "*" : words, kNoLimit)) {
    rows.push_back(cacheRow(header));
  }
  return rows;
}

std::vector<TaskRow> taskRows(Environment& environment) {
  std::vector<TaskRow> rows;
  addTaskRows(environment.uploaderTable(), rows);
  addTaskRows(environment.downloaderTable(), rows);
  addTaskRows(environment.decoderTable(), rows);
  addTaskRows(environment.encoderTable(), rows);
  return rows;
}

std::vector<NodeRow> nodeRows(Environment& environment, int64_t now) {
  std::vector<NodeRow> rows;
  // Both the connection-table key and the node's key are recorded, so a known node matching either
  // one is not listed again as waiting.
  std::set<uint64_t> linked;
  const std::pair<const char*, ConnectionTable*> tables[] = {
      {"UP", &environment.connectionTableA()},
      {"DOWN", &environment.connectionTableB()},
      {"UL", &environment.connectionTableC()},
      {"DL", &environment.connectionTableD()},
  };
  for (const auto& [type, table] : tables) {
    // The link's figures change under the connection task, which holds this lock meanwhile.
    auto guard = table->hold();
    for (const auto& [key, link] : table->entries()) {
      auto node = link->node();
      if (!node) continue;
      linked.insert(key);
      linked.insert(node->key());
      uint32_t rate = link->hasConnection() ? link->connection().rate() : 0;
      // A link without a live connection shows a rate of 0.
      rows.push_back(nodeRow(type, *node, rate, link->age(now)));
    }
  }
  NodeList known = environment.nodeTable().values();
  // Rows come out in a fixed order: UP, DOWN, UL and DL links first, then unlinked known nodes as
  // WAIT, best first.
  sortBestFirst(known);
  for (const auto& node : known) {
    if (linked.count(node->key()) == 0) rows.push_back(nodeRow("WAIT", *node, 0, 0));
  }
  return rows;
}

std::vector<KeyRow> keyRows(const UIRSearch& keys) {
  std::vector<KeyRow> out;
  out.reserve(keys.rows().size());
  for (const auto& row : keys.rows()) {
    KeyRow& item = out.emplace_back();
    item.hashText = toHex(row->hash());
    item.name = row->name();
    item.size = row->size();
    item.popularity = row->blockRate();
    item.type = row->extension();
    item.refBlock = row->refBlock();
    item.trip = row->trip();
    // Only a row that carries a key gets a holder endpoint; otherwise the holder stays empty.
    if (row->key()) item.holder = row->key()->keyEndpoint().toString();
  }
  return out;
}

std::string rowKey(const KeyRow& row) {
  return row.hashText;
}

std::string rowKey(const DownloadRow& row) {
  return row.hashText;
}

std::string rowKey(const CacheRow& row) {
  return row.hashText;
}

std::string rowKey(const TaskRow& row) {
  // A task is identified by its type together with its hash, or its label when it has none, so an
  // uploader and a downloader of the same file stay distinct.
  return row.type + " " + (row.hashText.empty() ? row.target : row.hashText);
}

std::string rowKey(const NodeRow& row) {
  return row.address.toString();
}

}  // namespace mivel
