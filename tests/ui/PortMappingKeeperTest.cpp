#include <fcntl.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/Eventually.h"
#include "support/TempDir.h"
#include "ui/PortMappingKeeper.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNodeAddress = "10.77.0.2";
constexpr const char* kExternalAddress = "11.22.33.44";
// The gateway maps ports up to this one and refuses the others.
constexpr uint16_t kHighestAllowed = 40000;

std::string writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves this test process into a network namespace of its own, or says why it cannot.
std::optional<std::string> enterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return std::nullopt;
  // Without the right to, a user namespace may still give it (a single-threaded process only).
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("no network namespace can be made here: ") + std::strerror(errno);
  }
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  return std::nullopt;
}

// Debian's miniupnpd as the gateway of a network inside the test's own namespace: the node's
// side (10.77.0.2) and the gateway's (10.77.0.1) are the two ends of a veth pair, the gateway's
// outside another pair. Discovery goes out on the node's end and so never leaves the namespace.
class NamespacedGateway {
 public:
  // Why the gateway cannot be had here, or nothing once it answers.
  std::optional<std::string> start() {
    for (const char* tool : {"/usr/sbin/miniupnpd", "/usr/sbin/nft", "/usr/sbin/ip"}) {
      if (::access(tool, X_OK) != 0) {
        return std::string(tool) + " is missing (scripts/install-deps.sh installs it)";
      }
    }
    if (auto why = enterNetworkNamespace()) return why;
    const char* setup[] = {
        "ip link set lo up",
        "ip link add wan0 type veth peer name wan1",
        "ip addr add 11.22.33.44/24 dev wan0",
        "ip link set wan0 up",
        "ip link set wan1 up",
        "ip link add vgw type veth peer name vnode",
        "ip addr add 10.77.0.1/24 dev vgw",
        "ip addr add 10.77.0.2/24 dev vnode",
        "ip link set vgw up",
        "ip link set vnode up",
    };
    for (const char* command : setup) {
      if (!run(command)) return std::string("in the namespace, failed: ") + command;
    }
    // Both ends are this host's: each takes packets from the other's address.
    for (const char* device : {"all", "vgw", "vnode"}) {
      const std::string conf = std::string("/proc/sys/net/ipv4/conf/") + device;
      std::ofstream(conf + "/accept_local") << "1";
      std::ofstream(conf + "/rp_filter") << "0";
    }
    const std::string rules = writeFile(dir / "rules.nft", R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)");
    if (!run("nft -f " + rules)) return "nftables cannot be used in the namespace";
    const std::string conf = writeFile(dir / "miniupnpd.conf", R"(ext_ifname=wan0
listening_ip=vgw
http_port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-40000 10.77.0.0/24 1024-40000
deny 0-65535 0.0.0.0/0 0-65535
)");
    log_ = dir / "miniupnpd.log";
    const std::string pidFile = (dir / "miniupnpd.pid").string();
    pid_ = ::fork();
    if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid_ == 0) {
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execl("/usr/sbin/miniupnpd", "miniupnpd", "-d", "-f", conf.c_str(), "-P", pidFile.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool listening = test::eventually(
        [&] {
          std::ifstream in(log_);
          const std::string text((std::istreambuf_iterator<char>(in)), {});
          return text.find("HTTP listening on port") != std::string::npos;
        },
        20s, 50ms);
    if (!listening) return "miniupnpd did not start: " + logText();
    return std::nullopt;
  }

  ~NamespacedGateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string logText() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Whether the gateway holds a mapping of the port, asked apart from the keeper.
  bool holds(uint16_t port) { return call(port, false); }
  // Drops the mapping behind the keeper's back, as a lease that ran out would.
  void drop(uint16_t port) { call(port, true); }

  test::TempDir dir;

 private:
  bool call(uint16_t port, bool remove) {
    int error = 0;
    UPNPDev* devices = upnpDiscover(500, kNodeAddress, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) return false;
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devices);
    if (found == 0) return false;
    const std::string number = std::to_string(port);
    bool held = false;
    if (remove) {
      UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, number.c_str(), "TCP",
                             nullptr);
    } else {
      char client[40] = {}, inner[6] = {}, description[80] = {}, enabled[4] = {}, lease[16] = {};
      held = UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype,
                                              number.c_str(), "TCP", nullptr, client, inner,
                                              description, enabled, lease) == 0;
    }
    FreeUPNPUrls(&urls);
    return held;
  }

  pid_t pid_ = -1;
  fs::path log_;
};

TEST(PortMappingKeeperTest, keepsThePortMappedOnARealGatewayAndSaysWhyItIsRefused) {
  NamespacedGateway gateway;
  if (auto why = gateway.start()) GTEST_SKIP() << *why;

  Configuration configuration;
  configuration.setListeningPort(31290);
  GatewayOptions options;
  options.multicastInterface = kNodeAddress;
  options.discoveryMs = 500;
  PortMappingKeeper keeper(options);
  keeper.start(configuration, false);

  // Off: nothing is asked.
  int64_t now = 1000;
  keeper.step(now);
  EXPECT_FALSE(keeper.state().mapped);
  EXPECT_EQ(keeper.state().text(), "off");

  // On: mapped at once, with the address peers outside use.
  configuration.setUpnp(true);
  keeper.step(now);
  ASSERT_TRUE(keeper.state().mapped) << keeper.state().text() << "\n" << gateway.logText();
  EXPECT_EQ(keeper.state().externalEndpoint(), std::string(kExternalAddress) + ":31290");
  EXPECT_EQ(keeper.state().text(), "on, port 31290 mapped: peers reach this node at " +
                                       std::string(kExternalAddress) + ":31290");
  EXPECT_TRUE(gateway.holds(31290));

  // Renewed halfway through its lease, not before.
  gateway.drop(31290);
  keeper.step(now + 1);
  EXPECT_FALSE(gateway.holds(31290)) << "not due yet";
  keeper.step(now + PortMappingKeeper::kLeaseSeconds / 2);
  EXPECT_TRUE(gateway.holds(31290)) << "renewed";

  // A new port is mapped in place of the old one.
  configuration.setListeningPort(31291);
  keeper.step(now + PortMappingKeeper::kLeaseSeconds / 2 + 1);
  EXPECT_TRUE(gateway.holds(31291));
  EXPECT_FALSE(gateway.holds(31290));

  // A port the gateway will not map: one clear line, and retried only a while later.
  configuration.setListeningPort(kHighestAllowed + 1);
  const PortMappingOutcome refused = keeper.map();
  EXPECT_EQ(refused.result, PortMappingOutcome::kRefused);
  EXPECT_EQ(outcomeLine(refused, kHighestAllowed + 1),
            "the gateway refused port 40001: Action not authorized (606)");
  EXPECT_FALSE(keeper.state().mapped);
  EXPECT_EQ(keeper.state().text(),
            "on, the gateway refused port 40001: Action not authorized (606)");

  // Removed at the stop.
  configuration.setListeningPort(31292);
  EXPECT_EQ(keeper.map().result, PortMappingOutcome::kMapped);
  EXPECT_TRUE(gateway.holds(31292));
  keeper.stop();
  EXPECT_FALSE(gateway.holds(31292));
}

}  // namespace
}  // namespace mivel
