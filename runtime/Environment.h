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
class Uploader;
template <class W>
class WorkerTable;

// The registry of every shared table, from start-up to shut-down: tasks reach the tables
// through it. It only holds them: the tables' classes live further up the stack, and the layer
// that knows them all builds and closes them (buildEngineTables, closeEngineTables).
class Environment {
 public:
  // Every table the environment holds.
  struct Tables {
    std::shared_ptr<KeyTable> keyTable;
    std::shared_ptr<NodeTable> nodeTable;
    // A: mesh links this node opened (upstream); B: mesh links others opened (downstream);
    // C: transfer links others opened; D: transfer links this node's downloaders opened.
    std::shared_ptr<ConnectionTable> connectionTableA;
    std::shared_ptr<ConnectionTable> connectionTableB;
    std::shared_ptr<ConnectionTable> connectionTableC;
    std::shared_ptr<ConnectionTable> connectionTableD;
    std::shared_ptr<CacheHeaderTable> cacheHeaderTable;
    std::shared_ptr<WorkerTable<Uploader>> uploaderTable;
    std::shared_ptr<WorkerTable<Downloader>> downloaderTable;
    std::shared_ptr<WorkerTable<CacheEncoder>> encoderTable;
    std::shared_ptr<WorkerTable<CacheDecoder>> decoderTable;
    std::shared_ptr<DownloadList> downloadList;
  };

  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Whether the engine's tables are being built or in use: set when a build starts (a partly
  // built engine is closed all the same), cleared when they are closed.
  bool initialized() const { return initialized_; }
  void setInitialized(bool initialized) { initialized_ = initialized; }

  Configuration& configuration() { return *configuration_; }
  KeyTable& keyTable() { return *tables_.keyTable; }
  NodeTable& nodeTable() { return *tables_.nodeTable; }
  ConnectionTable& connectionTableA() { return *tables_.connectionTableA; }
  ConnectionTable& connectionTableB() { return *tables_.connectionTableB; }
  ConnectionTable& connectionTableD() { return *tables_.connectionTableD; }
  ConnectionTable& connectionTableC() { return *tables_.connectionTableC; }
  CacheHeaderTable& cacheHeaderTable() { return *tables_.cacheHeaderTable; }
  WorkerTable<CacheDecoder>& decoderTable() { return *tables_.decoderTable; }
  WorkerTable<CacheEncoder>& encoderTable() { return *tables_.encoderTable; }
  WorkerTable<Uploader>& uploaderTable() { return *tables_.uploaderTable; }
  WorkerTable<Downloader>& downloaderTable() { return *tables_.downloaderTable; }
  DownloadList& downloadList() { return *tables_.downloadList; }
  // The node's shares of its upload and download rate caps, drawn on by every uploader and
  // downloader.
  RateLimit& uploadRate() { return *uploadRate_; }
  RateLimit& downloadRate() { return *downloadRate_; }

  // Whether a table exists (a partly built engine, or a test that builds only some).
  bool hasKeyTable() const { return tables_.keyTable != nullptr; }
  bool hasCacheHeaderTable() const { return tables_.cacheHeaderTable != nullptr; }
  bool hasDownloadList() const { return tables_.downloadList != nullptr; }

  // The tables as they are now, those not built included (null).
  const Tables& tables() const { return tables_; }
  // Lets go of every table: the workers' first, the links' last.
  void clearTables() {
    setWorkerTables(nullptr, nullptr, nullptr, nullptr);
    tables_.keyTable.reset();
    tables_.cacheHeaderTable.reset();
    tables_.downloadList.reset();
    tables_.nodeTable.reset();
    setConnectionTables(nullptr, nullptr, nullptr, nullptr);
  }

  // For the engine's build, and for tests and tools that assemble an environment from parts.
  void setConfiguration(std::shared_ptr<Configuration> c) { configuration_ = std::move(c); }
  void setKeyTable(std::shared_ptr<KeyTable> t) { tables_.keyTable = std::move(t); }
  void setNodeTable(std::shared_ptr<NodeTable> t) { tables_.nodeTable = std::move(t); }
  void setConnectionTables(std::shared_ptr<ConnectionTable> a, std::shared_ptr<ConnectionTable> b,
                           std::shared_ptr<ConnectionTable> c, std::shared_ptr<ConnectionTable> d) {
    tables_.connectionTableA = std::move(a);
    tables_.connectionTableB = std::move(b);
    tables_.connectionTableC = std::move(c);
    tables_.connectionTableD = std::move(d);
  }
  void setCacheHeaderTable(std::shared_ptr<CacheHeaderTable> t) {
    tables_.cacheHeaderTable = std::move(t);
  }
  void setWorkerTables(std::shared_ptr<WorkerTable<Uploader>> a,
                       std::shared_ptr<WorkerTable<Downloader>> b,
                       std::shared_ptr<WorkerTable<CacheEncoder>> c,
                       std::shared_ptr<WorkerTable<CacheDecoder>> d) {
    tables_.uploaderTable = std::move(a);
    tables_.downloaderTable = std::move(b);
    tables_.encoderTable = std::move(c);
    tables_.decoderTable = std::move(d);
  }
  void setDownloadList(std::shared_ptr<DownloadList> l) { tables_.downloadList = std::move(l); }

 private:
  bool initialized_ = false;
  std::shared_ptr<Configuration> configuration_;
  Tables tables_;
  std::unique_ptr<RateLimit> uploadRate_;
  std::unique_ptr<RateLimit> downloadRate_;
};

// One Environment per thread that asks; the program's entry thread hands its own to every task.
class ThreadSingleton {
 public:
  static Environment& get();
};

}  // namespace mivel
