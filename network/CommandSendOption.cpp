/*
 * Packs a send option and a command into a two-element SendRequest, and checks such a body when it
 * is unpacked.
 */
#include "network/CommandSendOption.h"

namespace mivel {

std::shared_ptr<SendRequest> makeSendRequest(std::shared_ptr<CommandSendOption> option,
                                             std::shared_ptr<NyCommand> command) {
  return std::make_shared<SendRequest>(
      std::vector<std::shared_ptr<Object>>{std::move(option), std::move(command)});
}

std::pair<std::shared_ptr<CommandSendOption>, std::shared_ptr<NyCommand>> unpackSendRequest(
    const std::shared_ptr<Object>& body) {
  // Every failed check throws BadSendRequest, so a caller gets either both parts or an exception.
  auto request = std::dynamic_pointer_cast<SendRequest>(body);
  if (!request) throw BadSendRequest("send request: the body is not an array");
  const auto& items = request->array();
  if (items.size() != 2) throw BadSendRequest("send request: two elements expected");
  // The order is fixed: option first, command second. A body with the two swapped fails the class
  // check.
  auto option = std::dynamic_pointer_cast<CommandSendOption>(items[0]);
  auto command = std::dynamic_pointer_cast<NyCommand>(items[1]);
  if (!option || !command) throw BadSendRequest("send request: wrong element classes");
  return {std::move(option), std::move(command)};
}

}  // namespace mivel
