/*
 * Asks a UPnP gateway on the local network to forward a TCP port to this machine through
 * miniupnpc, and turns the outcome into a message for the user. Discovery, gateway choice, the
 * mapping and the external-address query run in that order; a failing step ends the attempt with
 * its own outcome.
 */
#include "gui/PortMapping.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <memory>

namespace mivel {

namespace {

constexpr int kDiscoveryMs = 2000;

struct DeviceListFree {
  void operator()(UPNPDev* list) const { freeUPNPDevlist(list); }
};

}  // namespace

PortMappingOutcome mapPortOnGateway(uint16_t port) {
  int error = 0;
  // Discovery waits up to kDiscoveryMs; the device list is freed on every return.
  std::unique_ptr<UPNPDev, DeviceListFree> devices(
      upnpDiscover(kDiscoveryMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error));
  if (!devices) return {PortMappingOutcome::kNoGateway, ""};
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[64] = {};
  const int found = UPNP_GetValidIGD(devices.get(), &urls, &data, lanAddress, sizeof lanAddress);
  if (found == 0) return {PortMappingOutcome::kNoGateway, ""};
  // Freed on each return from here on, including the non-gateway one just below.
  std::unique_ptr<UPNPUrls, void (*)(UPNPUrls*)> urlsHeld(&urls, FreeUPNPUrls);
  // 3: something answered, but it is no internet gateway.
  if (found == 3) return {PortMappingOutcome::kNoGateway, ""};
  const std::string number = std::to_string(port);
  // The same port is asked for outside and in, pointing at the LAN address the gateway lookup
  // reported.
  const int refused =
      UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, number.c_str(), number.c_str(),
                          lanAddress, "mivel", "TCP", nullptr, "0");
  if (refused != 0) {
    const char* why = strupnperror(refused);
    return {PortMappingOutcome::kRefused, why != nullptr ? why : std::to_string(refused)};
  }
  char external[40] = {};
  // The mapping stands even if the external address cannot be read; the detail is then empty and
  // describe leaves out the address.
  if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external) != 0) {
    external[0] = '\0';
  }
  return {PortMappingOutcome::kMapped, external};
}

std::string describe(const PortMappingOutcome& outcome, uint16_t port) {
  const std::string number = std::to_string(port);
  switch (outcome.result) {
    case PortMappingOutcome::kMapped:
      return "ポート" + number + "を開きました" +
             (outcome.detail.empty() ? "" : " (" + outcome.detail + ":" + number + ")");
    case PortMappingOutcome::kRefused:
      return "ルータがポート" + number + "を開けませんでした\n" + outcome.detail;
    case PortMappingOutcome::kNoGateway:
      break;
  }
  return "UPnPルータが見つかりません";
}

}  // namespace mivel
