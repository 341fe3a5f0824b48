#pragma once

#include <memory>

namespace mivel {

class CacheDecoder;
class CacheEncoder;
class CacheHeaderTable;
class Configuration;
class ConnectionTable;
class DownloadList;
class Downloader;
class KeyTable;
class NodeTable;
class RateLimit;
class SemaphoreResource;
class Uploader;
template <class W>
class WorkerTable;

// Owner of every shared table, from start-up to shut-down. Tasks reach the tables through it.
// The tables' classes live further up the stack; this header only names them, and the
// engine (which knows them all) builds and closes them in initialize and close.
class Environment {
 public:
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Builds every table, each with its numbered lock.
  void initialize(SemaphoreResource& locks, std::shared_ptr<Configuration> configuration);
  // Closes every table; a second call does nothing.
  void close();
  bool initialized() const { return initialized_; }

  Configuration& configuration() { return *configuration_; }
  KeyTable& keyTable() { return *keyTable_; }
  NodeTable& nodeTable() { return *nodeTable_; }
  // A: mesh links this node opened (upstream); B: mesh links others opened (downstream);
  // C: transfer links others opened; D: transfer links this node's downloaders opened.
  ConnectionTable& connectionTableA() { return *connectionTableA_; }
  ConnectionTable& connectionTableB() { return *connectionTableB_; }
  ConnectionTable& connectionTableD() { return *connectionTableD_; }
  ConnectionTable& connectionTableC() { return *connectionTableC_; }
  CacheHeaderTable& cacheHeaderTable() { return *cacheHeaderTable_; }
  WorkerTable<CacheDecoder>& decoderTable() { return *decoderTable_; }
  WorkerTable<CacheEncoder>& encoderTable() { return *encoderTable_; }
  WorkerTable<Uploader>& uploaderTable() { return *uploaderTable_; }
  WorkerTable<Downloader>& downloaderTable() { return *downloaderTable_; }
  DownloadList& downloadList() { return *downloadList_; }
  // The node's shares of its upload and download rate caps, drawn on by every uploader and
  // downloader.
  RateLimit& uploadRate() { return *uploadRate_; }
  RateLimit& downloadRate() { return *downloadRate_; }

  // Whether a table exists (a partly built engine, or a test that builds only some).
  bool hasKeyTable() const { return keyTable_ != nullptr; }
  bool hasCacheHeaderTable() const { return cacheHeaderTable_ != nullptr; }
  bool hasDownloadList() const { return downloadList_ != nullptr; }

  // For tests and tools that assemble an environment from parts.
  void setConfiguration(std::shared_ptr<Configuration> c) { configuration_ = std::move(c); }
  void setKeyTable(std::shared_ptr<KeyTable> t) { keyTable_ = std::move(t); }
  void setNodeTable(std::shared_ptr<NodeTable> t) { nodeTable_ = std::move(t); }
  void setConnectionTables(std::shared_ptr<ConnectionTable> a, std::shared_ptr<ConnectionTable> b,
                           std::shared_ptr<ConnectionTable> c, std::shared_ptr<ConnectionTable> d) {
    connectionTableA_ = std::move(a);
    connectionTableB_ = std::move(b);
    connectionTableC_ = std::move(c);
    connectionTableD_ = std::move(d);
  }
  void setCacheHeaderTable(std::shared_ptr<CacheHeaderTable> t) { cacheHeaderTable_ = std::move(t); }
  void setWorkerTables(std::shared_ptr<WorkerTable<Uploader>> a,
                       std::shared_ptr<WorkerTable<Downloader>> b,
                       std::shared_ptr<WorkerTable<CacheEncoder>> c,
                       std::shared_ptr<WorkerTable<CacheDecoder>> d) {
    uploaderTable_ = std::move(a);
    downloaderTable_ = std::move(b);
    encoderTable_ = std::move(c);
    decoderTable_ = std::move(d);
  }
  void setDownloadList(std::shared_ptr<DownloadList> l) { downloadList_ = std::move(l); }

 private:
  bool initialized_ = false;
  std::shared_ptr<Configuration> configuration_;
  std::shared_ptr<KeyTable> keyTable_;
  std::shared_ptr<NodeTable> nodeTable_;
  std::shared_ptr<ConnectionTable> connectionTableA_;
  std::shared_ptr<ConnectionTable> connectionTableB_;
  std::shared_ptr<ConnectionTable> connectionTableC_;
  std::shared_ptr<ConnectionTable> connectionTableD_;
  std::shared_ptr<CacheHeaderTable> cacheHeaderTable_;
  std::shared_ptr<WorkerTable<Uploader>> uploaderTable_;
  std::shared_ptr<WorkerTable<Downloader>> downloaderTable_;
  std::shared_ptr<WorkerTable<CacheEncoder>> encoderTable_;
  std::shared_ptr<WorkerTable<CacheDecoder>> decoderTable_;
  std::shared_ptr<DownloadList> downloadList_;
  std::unique_ptr<RateLimit> uploadRate_;
  std::unique_ptr<RateLimit> downloadRate_;
};

// One Environment per thread that asks; the program's entry thread hands its own to every task.
class ThreadSingleton {
 public:
  static Environment& get();
};

}  // namespace mivel
