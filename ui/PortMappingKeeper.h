#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "network/PortMapping.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

class Configuration;

// Where the node's port mapping stands.
struct PortMappingState {
  bool wanted = false;  // the setting is on, or the user mapped the port this run
  bool mapped = false;
  uint16_t port = 0;     // the port mapped (the listening port)
  std::string external;  // the gateway's external address, when it told it
  int64_t renewAt = 0;   // seconds
  std::string last;      // the last outcome in words ("" before the first)

  // "11.22.33.44:3129" while mapped and the gateway told its address, else "".
  std::string externalEndpoint() const;
  // One line: "off", "mapped: peers reach this node at ...", or why it is not.
  std::string text() const;
};

// Keeps the node's listening port mapped on the local internet gateway (UPnP) while the user
// wants it: from the start when the "upnp" setting is on, from a map request (the console's
// `upnp map`, the window's Open(UPnP)) until an unmap or the stop. A mapping is made for
// kLeaseSeconds and renewed halfway, made anew when the port changes, and removed at the stop.
// The gateway is asked on the keeper's own thread, or on the thread of a map or unmap request,
// one request at a time, never holding a table lock.
class PortMappingKeeper : public FrontEndService {
 public:
  static constexpr uint32_t kLeaseSeconds = 3600;
  // After a failed attempt, the next one waits this long.
  static constexpr int64_t kRetrySeconds = 60;

  explicit PortMappingKeeper(GatewayOptions options = {});
  ~PortMappingKeeper() override;
  PortMappingKeeper(const PortMappingKeeper&) = delete;
  PortMappingKeeper& operator=(const PortMappingKeeper&) = delete;

  // Takes the configuration of the running engine and starts the thread (runThread: false for
  // a test that drives step itself).
  void start(UserInterfaceTask& ui) override;
  void start(const Configuration& configuration, bool runThread = true);
  // Ends the thread and removes the mapping.
  void stop() override;

  // Maps the listening port now and keeps it mapped for the rest of the run; blocks for the
  // gateway's answer.
  PortMappingOutcome map();
  // Removes the mapping now; the setting maps it again only at the next start.
  PortMappingOutcome unmap();
  PortMappingState state() const;

  // One pass at the time given (seconds): follows the setting, maps when wanted and not mapped
  // (or the port changed, or the renewal is due), unmaps when no longer wanted.
  void step(int64_t now);
  void setGatewayOptions(const GatewayOptions& options);

 private:
  void run();
  // Both with work_ held.
  PortMappingOutcome mapLocked(uint16_t port, int64_t now);
  PortMappingOutcome unmapLocked();
  void tell(const PortMappingOutcome& outcome, uint16_t port);

  GatewayOptions options_;
  const Configuration* configuration_ = nullptr;
  // One gateway request at a time.
  std::mutex work_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  PortMappingState state_;
  bool setting_ = false;  // the setting as last seen
  int64_t retryAt_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mivel
