#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cache/BackOff.h"
#include "cache/DownloadItem.h"
#include "network/ReceivedCommand.h"
#include "platform/Clock.h"
#include "platform/FileIdentity.h"
#include "runtime/Mail.h"
#include "runtime/Queue.h"
#include "runtime/TaskResource.h"
#include "search/KeyTable.h"

namespace mivel {

class Downloader;
class Environment;

// The control task's second half: once a second it reaps finished workers and starts the next
// encoder, decoder and downloader within their limits; it attaches the keys of received queries
// to the downloads they serve, and carries out the user's download-list requests. Runs on the
// control task's thread only; mails go out through the post function it is given.
class WorkerSupervisor {
 public:
  using Post = std::function<void(uint32_t box, Mail mail)>;

  WorkerSupervisor(Environment& environment, std::shared_ptr<TaskResource> resource, Post post);

  // Kind 12: a supervision pass; every 30th tick also tidies the download list.
  void tick();
  // The once-a-second pass pauses between reaping and starting; a pass called for at once
  // (a worker has ended, a download was added) goes straight on.
  enum class Pace { kTick, kAtOnce };
  void supervise(Pace pace = Pace::kTick);

  // A request for blocks from another node (code 11): an upload within the limit, else a refusal
  // that takes the link out of its table.
  void fileRequest(const ReceivedCommand& received);

  // Keys a query brought: each becomes a source of every unfinished download of its file whose
  // size (and, from a link, name) it gives.
  void attachKeys(const KeyList& keys);

  // The user's download-list requests (kinds 16, 18, 19, 20).
  void addDownload(const std::shared_ptr<DownloadItem>& item);
  void decodeNow(const std::shared_ptr<DownloadItem>& item);
  void removeDownload(const std::shared_ptr<DownloadItem>& item);
  void removeDownloadWithData(const std::shared_ptr<DownloadItem>& item);

  uint32_t encodeQueueLength() const { return encodeQueue_.length(); }
  // The clock the back-offs and deadlines go by (seconds); tests set their own.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

 private:
  void reapEncoders();
  // Puts the key of a freshly encoded entry into the key table.
  void addOwnKey(const std::vector<uint8_t>& hash, uint64_t size);
  void reapDownloaders();
  // Forgets ended decoders; a finished download whose file is now in place is complete, and a
  // downloaded entry found right becomes a key of this node.
  void reapDecoders();
  // An entry whose blocks did not make the file (the decoder has dropped them): no upload or
  // key of it is left, and its download starts over while the sources that served it rest.
  void dropWrongContent(const std::vector<uint8_t>& hash, uint64_t size, const std::string& name,
                        const std::shared_ptr<DownloadItem>& item);
  // Writes the list file after a change, so that a crash loses nothing; a failure is logged.
  // Called with no table lock held: it waits for the disk.
  void saveDownloadList();
  // Records a failed encode of an upload-folder file; the user hears of it once.
  void noteEncodeFailure(const std::string& path, const std::string& error);
  // Whether a file whose encoding failed still rests (it has not changed since, and its back-off
  // is not over).
  bool resting(const std::string& path, int64_t now);
  void startEncoder();
  void startDownloader();
  void startDecoders();
  void startDecoder(const std::shared_ptr<DownloadItem>& item);
  // Marks a download whose blocks are all present as finished, and its cache entry complete.
  void markComplete(const std::shared_ptr<DownloadItem>& item);
  // Settles a finished downloader's source and item by its outcome.
  void settle(DownloadItem& item, const Downloader& downloader);
  void sendSearch(uint32_t kind, const std::string& hashText);
  // Whether a key names this node itself.
  bool isOwnKey(const NyKeyInformation& key) const;
  // Whether a key of the item's hash may be a source of it: one of another size never may, nor,
  // for a download from a link, one that names the file otherwise (told once as an event).
  bool keyServes(DownloadItem& item, const NyKeyInformation& key);

  Environment& environment_;
  std::shared_ptr<TaskResource> resource_;
  Post post_;
  Queue<std::string> encodeQueue_;
  Queue<std::shared_ptr<DownloadItem>> decodeQueue_;
  std::string currentEncodePath_;
  uint32_t ticks_ = 0;
  std::function<int64_t()> clock_ = [] { return nowSeconds(); };

  // An upload-folder file that could not be encoded (a full disk, a read-only cache): it is not
  // hashed and written again and again, only after a pause that grows, or once it changes.
  struct EncodeFailure {
    BackOff backOff;
    std::string error;      // the last failure, as the user was told
    FileIdentity identity;  // the file as it was then
  };
  std::map<std::string, EncodeFailure> encodeFailures_;
};

}  // namespace mivel
