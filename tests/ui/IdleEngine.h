#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Numbers.h"
#include "runtime/TaskResource.h"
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

  std::shared_ptr<TaskResource> resource;
};

}  // namespace mivel::test
