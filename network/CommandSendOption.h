#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Exception.h"
#include "platform/InternetAddress.h"
#include "protocol/NyCommand.h"
#include "runtime/ArrayBox.h"
#include "runtime/Object.h"

namespace mivel {

// Which links a command is sent on.
enum SendTarget : uint32_t {
  kOneDownstream = 0,        // one link of table B: the target's, or any
  kAllDownstream = 1,        // every link of table B
  kOneUpstream = 2,          // one link of table A: the target's, or any
  kAllUpstream = 3,          // every link of table A
  kOneMeshLink = 4,          // one link of table A or B: the target's, or any
  kAllDownstreamThenUp = 5,  // every link of table B, then every link of table A
  kNoLink = 6,
};

// Where the connection task sends a command: the target kind and, for the kinds that pick
// one link, the node it should go to.
class CommandSendOption : public Object {
 public:
  explicit CommandSendOption(uint32_t targetKind,
                             std::optional<InternetAddress> target = std::nullopt)
      : targetKind_(targetKind), target_(target) {}

  uint32_t targetKind() const { return targetKind_; }
  const std::optional<InternetAddress>& target() const { return target_; }

 private:
  uint32_t targetKind_;
  std::optional<InternetAddress> target_;
};

// A mail body that is not the send request it should be.
class BadSendRequest : public Exception {
 public:
  using Exception::Exception;
};

using SendRequest = ArrayBox<std::shared_ptr<Object>>;

// The body of a send mail: the option, then the command.
std::shared_ptr<SendRequest> makeSendRequest(std::shared_ptr<CommandSendOption> option,
                                             std::shared_ptr<NyCommand> command);
// Checks the classes of the body and its two elements; BadSendRequest otherwise.
std::pair<std::shared_ptr<CommandSendOption>, std::shared_ptr<NyCommand>> unpackSendRequest(
    const std::shared_ptr<Object>& body);

}  // namespace mivel
