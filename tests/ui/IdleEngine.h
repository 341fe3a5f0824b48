#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheHeaderTable.h"
#include "cache/DownloadItem.h"
#include "platform/Md5.h"
#include "runtime/Numbers.h"
#include "runtime/TaskResource.h"
#include "search/KeyTable.h"
#include "support/FreePort.h"
#include "support/TaskHarness.h"
#include "ui/BuiltEnvironment.h"
#include "values/Configuration.h"

namespace mivel::test {

// An engine's tables and mailboxes with no engine task running: a front end's requests stay in
// their mailboxes for the test to read. The node is on the loopback with its folders made.
class IdleEngine : public BuiltEnvironment {
 public:
  IdleEngine() : resource(std::make_shared<TaskResource>()) {
    for (uint32_t box = 0; box <= 20; ++box) resource->mails().registerBox(box);
    resource->mails().registerBox(kNoBox);
    Configuration& configuration = environment.configuration();
    configuration.setOwnAddress(kLoopback);
    configuration.setListeningPort(freePort());
    for (const std::string& folder : {configuration.uploadFolder(), configuration.downloadFolder(),
                                      configuration.cacheFolder()}) {
      std::filesystem::create_directories(folder);
    }
  }

  // The mails waiting in a box, taken out.
  std::vector<Mail> takeMails(uint32_t box) {
    std::vector<Mail> mails;
    runAsTask(resource, [&] {
      while (resource->mails().length(box) > 0) mails.push_back(resource->mails().receive(box));
      return 0;
    });
    return mails;
  }

  // Each mail waiting for the control task, as its kind and the name of its item.
  std::vector<std::pair<uint32_t, std::string>> controlMails() {
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const Mail& mail : takeMails(kControlTaskNumber)) {
      auto item = mail.bodyAs<DownloadItem>();
      seen.emplace_back(mail.kind(), item ? item->name() : "");
    }
    return seen;
  }

  // A cache entry of the content, complete or missing its blocks; returns its hash.
  std::vector<uint8_t> cacheEntry(const std::string& name, const std::string& content,
                                  bool complete = true) {
    CacheHeader header;
    header.hash = md5(content);
    header.size = content.size();
    header.name = name;
    header.completed = complete ? CacheHeader::kComplete : 0;
    environment.cacheHeaderTable().insert(header);
    return header.hash;
  }

  // A key of another node for a file of that name (its hash is the name's); returns the hash.
  std::vector<uint8_t> othersKey(const std::string& name, uint32_t size) {
    auto key = std::make_shared<NyKeyInformation>();
    key->setHash(md5(name));
    key->setName(name);
    key->setSize(size);
    key->setTimer(1500);
    key->setKey_address(0x0A000001);
    key->setKey_port(4000);
    environment.keyTable().addKeyArray({key});
    return md5(name);
  }

  std::shared_ptr<TaskResource> resource;
};

}  // namespace mivel::test
