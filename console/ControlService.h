#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "console/Console.h"
#include "console/ControlSocket.h"
#include "platform/WakeEvent.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

// The control socket of a node whose user-interface task runs a loop of its own (the window's):
// a thread serves the socket, and each line runs on the task's thread as the console runs it,
// with the node's console commands and those the front end adds.
class ControlService : public FrontEndService {
 public:
  // How long a line may wait for the task's thread (a modal box keeps it only in part).
  static constexpr int kCallTimeoutMs = 30000;
  // Adds the front end's own commands; quit is what `quit` does there. Both run on the task's
  // thread.
  using Extend = std::function<void(Console& console)>;
  ControlService(Extend extend, std::function<void()> quit);
  ~ControlService() override;

  // Listens at mivel.sock in the current folder (the node's); throws as ControlServer does.
  void start(UserInterfaceTask& ui) override;
  void stop() override;

 private:
  void serve();
  ControlServer::Reply run(const std::string& line);

  Extend extend_;
  std::function<void()> quit_;
  UserInterfaceTask* ui_ = nullptr;
  std::unique_ptr<Requests> requests_;
  Console console_;
  std::unique_ptr<ControlServer> server_;
  WakeEvent wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace mivel
