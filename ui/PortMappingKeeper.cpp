/*
 * Keeps a UPnP port mapping for the node's listening port and reports its state. A thread started
 * by start calls step once a second; step reads the upnp setting and port under mutex_, then maps,
 * renews or removes the mapping on the gateway outside that mutex, while work_ makes step, map,
 * unmap and stop's final removal run one at a time. A mapping is renewed at half its lease and
 * retried kRetrySeconds after a failure; each changed outcome line is posted as an event.
 */
#include "ui/PortMappingKeeper.h"

#include <chrono>

#include "platform/Clock.h"
#include "platform/Exception.h"
#include "runtime/EventLines.h"
#include "runtime/Log.h"
#include "values/Configuration.h"

namespace mivel {

std::string PortMappingState::externalEndpoint() const {
  // "X:4000" while mapped with a known external address, otherwise empty.
  return mapped && !external.empty() ? external + ":" + std::to_string(port) : "";
}

std::string PortMappingState::text() const {
  std::string line = wanted ? "on" : "off";
  if (mapped) {
    line += ", port " + std::to_string(port) + " mapped";
    if (!external.empty()) line += ": peers reach this node at " + externalEndpoint();
  } else if (!last.empty()) {
    line += ", " + last;
  }
  return line;
}

PortMappingKeeper::PortMappingKeeper(GatewayOptions options) : options_(std::move(options)) {}

// stop may throw from the gateway call, and a destructor must not let it out.
PortMappingKeeper::~PortMappingKeeper() {
  try {
    stop();
  } catch (...) {
  }
}

void PortMappingKeeper::setGatewayOptions(const GatewayOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

void PortMappingKeeper::start(UserInterfaceTask& ui) {
  start(ui.configuration());
}

void PortMappingKeeper::start(const Configuration& configuration, bool runThread) {
  // Any earlier thread is joined and its mapping removed before the new configuration is taken.
  stop();
  {
    std::lock_guard lock(mutex_);
    configuration_ = &configuration;
    stopping_ = false;
    setting_ = false;
    retryAt_ = 0;
    state_ = PortMappingState();
  }
  // Without the thread, the caller drives step itself.
  if (runThread) thread_ = std::thread([this] { run(); });
}

void PortMappingKeeper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Taken after the join, so a map or unmap running on another thread finishes before the final
  // removal.
  std::lock_guard work(work_);
  bool mapped = false;
  {
    std::lock_guard lock(mutex_);
    mapped = state_.mapped;
    state_.wanted = false;
  }
  if (mapped) unmapLocked();
}

void PortMappingKeeper::run() {
  for (;;) {
    try {
      step(nowSeconds());
    } catch (const std::exception& e) {
      taskLog("upnp: " + describeException(e));
    }
    std::unique_lock lock(mutex_);
    // The wait ends early when stop sets stopping_ and notifies.
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    if (stopping_) return;
  }
}

PortMappingState PortMappingKeeper::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void PortMappingKeeper::step(int64_t now) {
  std::lock_guard work(work_);
  bool map = false;
  bool unmap = false;
  uint16_t port = 0;
  {
    std::lock_guard lock(mutex_);
    if (configuration_ == nullptr || stopping_) return;
    port = configuration_->listeningPort();
    const bool setting = configuration_->upnp();
    // setting_ holds the upnp setting last seen, so wanted follows only a change of it; a map or
    // unmap asked for directly stands until the setting changes.
    if (setting != setting_) {
      setting_ = setting;
      state_.wanted = setting;
      retryAt_ = 0;
    }
    if (state_.wanted) {
      // Due when nothing is mapped, the port changed, or renewAt has passed; after a failure
      // retryAt_ holds the next try off for kRetrySeconds.
      const bool due = !state_.mapped || state_.port != port || now >= state_.renewAt;
      map = due && now >= retryAt_;
      // A mapping of the port given up is removed before the new one is made.
      unmap = map && state_.mapped && state_.port != port;
    } else {
      unmap = state_.mapped;
    }
  }
  if (unmap) unmapLocked();
  if (map) mapLocked(port, now);
}

PortMappingOutcome PortMappingKeeper::map() {
  std::lock_guard work(work_);
  uint16_t port = 0;
  bool remap = false;
  {
    std::lock_guard lock(mutex_);
    // Only after start is there a configuration to take the port from.
    if (configuration_ == nullptr) throw Exception("the node is not running");
    port = configuration_->listeningPort();
    remap = state_.mapped && state_.port != port;
  }
  if (remap) unmapLocked();
  PortMappingOutcome outcome = mapLocked(port, nowSeconds());
  // Only a successful mapping becomes wanted, so the thread goes on renewing it.
  if (outcome.result == PortMappingOutcome::kMapped) {
    std::lock_guard lock(mutex_);
    state_.wanted = true;
  }
  return outcome;
}

PortMappingOutcome PortMappingKeeper::unmap() {
  std::lock_guard work(work_);
  {
    std::lock_guard lock(mutex_);
    if (configuration_ == nullptr) throw Exception("the node is not running");
    // With wanted false the thread does not map the port again.
    state_.wanted = false;
    // Asked even when nothing is mapped: a run that ended without its stop may have left one.
    if (!state_.mapped) state_.port = configuration_->listeningPort();
  }
  return unmapLocked();
}

PortMappingOutcome PortMappingKeeper::mapLocked(uint16_t port, int64_t now) {
  GatewayOptions options;
  {
    std::lock_guard lock(mutex_);
    options = options_;
  }
  // The gateway is asked without mutex_ held, so state() does not wait on the network.
  const PortMappingOutcome outcome = mapPortOnGateway(port, kLeaseSeconds, options);
  {
    std::lock_guard lock(mutex_);
    state_.port = port;
    state_.mapped = outcome.result == PortMappingOutcome::kMapped;
    state_.external = state_.mapped ? outcome.detail : "";
    if (state_.mapped) {
      // Renewed at half the lease, so a late renewal still falls within it.
      state_.renewAt = now + kLeaseSeconds / 2;
      retryAt_ = 0;
    } else {
      retryAt_ = now + kRetrySeconds;
    }
  }
  tell(outcome, port);
  return outcome;
}

PortMappingOutcome PortMappingKeeper::unmapLocked() {
  GatewayOptions options;
  uint16_t port = 0;
  {
    std::lock_guard lock(mutex_);
    options = options_;
    port = state_.port;
  }
  const PortMappingOutcome outcome = unmapPortOnGateway(port, options);
  {
    std::lock_guard lock(mutex_);
    // Whatever the gateway said, the lease ends by itself: nothing is renewed any more.
    state_.mapped = false;
    state_.external.clear();
  }
  tell(outcome, port);
  return outcome;
}

void PortMappingKeeper::tell(const PortMappingOutcome& outcome, uint16_t port) {
  const std::string line = outcomeLine(outcome, port);
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // The line is kept either way, and text() shows it while nothing is mapped.
    changed = line != state_.last;
    state_.last = line;
  }
  // A renewal that changes nothing is not news.
  if (changed) postEvent("upnp: " + line);
}

}  // namespace mivel
