/*
 * Maps or unmaps one TCP port on the local UPnP internet gateway and puts the outcome into words.
 * Each of mapPortOnGateway and unmapPortOnGateway runs its own discovery through
 * FoundGateway::discover. It then sends one control request using the gateway's control URL,
 * service type and this host's LAN address, and FoundGateway frees the gateway's URLs when it goes
 * out of scope. describe and outcomeLine turn a PortMappingOutcome into text; both send kNoGateway
 * to the same closing line.
 */
#include "network/PortMapping.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <memory>
#include <optional>

namespace mivel {

namespace {

// Lets the device list from discovery sit in a unique_ptr, so it is freed on every return path of
// discover.
struct DeviceListFree {
  void operator()(UPNPDev* list) const { freeUPNPDevlist(list); }
};

// A gateway found, with what its control calls need.
class FoundGateway {
 public:
  static std::optional<FoundGateway> discover(const GatewayOptions& options) {
    int error = 0;
    const char* interface =
        options.multicastInterface.empty() ? nullptr : options.multicastInterface.c_str();
    std::unique_ptr<UPNPDev, DeviceListFree> devices(
        upnpDiscover(options.discoveryMs, interface, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error));
    if (!devices) return std::nullopt;
    std::optional<FoundGateway> gateway(std::in_place);
    const int found = UPNP_GetValidIGD(devices.get(), &gateway->urls_, &gateway->data_,
                                       gateway->lanAddress_, sizeof gateway->lanAddress_);
    if (found == 0) return std::nullopt;
    // Set before the check of 3, so the destructor frees the URLs that UPNP_GetValidIGD filled
    // even when that device is turned down; with 0 the destructor leaves them alone.
    gateway->held_ = true;
    // 3: something answered, but it is no internet gateway.
    if (found == 3) return std::nullopt;
    return gateway;
  }

  FoundGateway() = default;
  // The source's held_ is cleared so that the two objects never both free the same URLs.
  FoundGateway(FoundGateway&& other) noexcept
      : urls_(other.urls_), data_(other.data_), held_(other.held_) {
    std::copy(std::begin(other.lanAddress_), std::end(other.lanAddress_), lanAddress_);
    other.held_ = false;
  }
  FoundGateway& operator=(FoundGateway&&) = delete;
  ~FoundGateway() {
    if (held_) FreeUPNPUrls(&urls_);
  }

  const char* control() const { return urls_.controlURL; }
  const char* service() const { return data_.first.servicetype; }
  const char* lanAddress() const { return lanAddress_; }

 private:
  UPNPUrls urls_{};
  IGDdatas data_{};
  char lanAddress_[64] = {};
  bool held_ = false;
};

// Gives the library's text with the code in brackets, or "error 999" for a code the library has no
// text for (strupnperror returns null then).
std::string refusal(int code) {
  const char* why = strupnperror(code);
  return why != nullptr ? std::string(why) + " (" + std::to_string(code) + ")"
                        : "error " + std::to_string(code);
}

}  // namespace

PortMappingOutcome mapPortOnGateway(uint16_t port, uint32_t leaseSeconds,
                                    const GatewayOptions& options) {
  std::optional<FoundGateway> gateway = FoundGateway::discover(options);
  if (!gateway) return {PortMappingOutcome::kNoGateway, ""};
  const std::string number = std::to_string(port);
  const std::string lease = std::to_string(leaseSeconds);
  // Uses the same port number inside and outside, this host's LAN address, "mivel" as the
  // description and no remote host; the lease goes as a decimal string, where "0" means until
  // removed.
  const int refused =
      UPNP_AddPortMapping(gateway->control(), gateway->service(), number.c_str(), number.c_str(),
                          gateway->lanAddress(), "mivel", "TCP", nullptr, lease.c_str());
  if (refused != 0) return {PortMappingOutcome::kRefused, refusal(refused)};
  // Holds the external address text. When the gateway will not tell, the buffer is emptied, so the
  // outcome is still kMapped but with an empty detail, which describe and outcomeLine then leave
  // out.
  char external[40] = {};
  if (UPNP_GetExternalIPAddress(gateway->control(), gateway->service(), external) != 0) {
    external[0] = '\0';
  }
  return {PortMappingOutcome::kMapped, external};
}

PortMappingOutcome unmapPortOnGateway(uint16_t port, const GatewayOptions& options) {
  std::optional<FoundGateway> gateway = FoundGateway::discover(options);
  if (!gateway) return {PortMappingOutcome::kNoGateway, ""};
  const std::string number = std::to_string(port);
  const int refused = UPNP_DeletePortMapping(gateway->control(), gateway->service(), number.c_str(),
                                             "TCP", nullptr);
  if (refused != 0) return {PortMappingOutcome::kRefused, refusal(refused)};
  return {PortMappingOutcome::kRemoved, ""};
}

// Window text in Japanese, for the same cases as outcomeLine. For example, port 8080 mapped with
// detail D ends in " (D:8080)", and a refusal puts the gateway's words on a second line.
std::string describe(const PortMappingOutcome& outcome, uint16_t port) {
  const std::string number = std::to_string(port);
  switch (outcome.result) {
    case PortMappingOutcome::kMapped:
      return "ポート" + number + "を開きました" +
             (outcome.detail.empty() ? "" : " (" + outcome.detail + ":" + number + ")");
    case PortMappingOutcome::kRemoved:
      return "ポート" + number + "を閉じました";
    case PortMappingOutcome::kRefused:
      return "ルータがポート" + number + "を開けませんでした\n" + outcome.detail;
    case PortMappingOutcome::kNoGateway:
      break;
  }
  return "UPnPルータが見つかりません";
}

// For port 8080 mapped with detail D this gives "port 8080 mapped on the gateway: peers reach this
// node at D:8080"; with an empty detail it stops after "gateway".
std::string outcomeLine(const PortMappingOutcome& outcome, uint16_t port) {
  const std::string number = std::to_string(port);
  switch (outcome.result) {
    case PortMappingOutcome::kMapped:
      return "port " + number + " mapped on the gateway" +
             (outcome.detail.empty()
                  ? ""
                  : ": peers reach this node at " + outcome.detail + ":" + number);
    case PortMappingOutcome::kRemoved:
      return "port " + number + " unmapped on the gateway";
    case PortMappingOutcome::kRefused:
      return "the gateway refused port " + number + ": " + outcome.detail;
    case PortMappingOutcome::kNoGateway:
      break;
  }
  return "no UPnP gateway answered";
}

}  // namespace mivel
