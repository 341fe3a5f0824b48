#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mivel {

class Environment;

// The figures of the maintenance page's status group ("ミヴェルステータス"), for every front end.
struct StatusSummary {
  uint64_t rate = 0;  // bytes per second of every uploader and downloader ("通信速度")
  uint32_t nodes = 0;
  uint32_t downloads = 0;  // "DL予約数"
  uint32_t keys = 0;
  uint32_t upstream = 0;
  uint32_t downstream = 0;
  uint32_t transfersIn = 0;
  uint32_t transfersOut = 0;
  struct Space {
    uint64_t available = 0;
    uint64_t used = 0;
    uint64_t total = 0;
  };
  std::optional<Space> cacheSpace;  // of the cache folder's file system, when it can be read
  std::string nodeReferenceFile;    // "初期ノード"
  std::string self;                 // this node's node address string
  bool localAddressOnly = false;    // only a local address is known
  // Where nodes outside reach this one ("IP:PORT") while its port is mapped on the gateway.
  std::string external;

  // As the status group shows them: "12.50 KB/S"; the node address string, or
  // "ER: ローカルアドレス" when only a local address is known.
  std::string speedText() const;
  std::string selfText() const;
};

// Reads the tables under their locks and the configuration: on the user-interface task's thread.
StatusSummary statusSummary(Environment& environment);

}  // namespace mivel
