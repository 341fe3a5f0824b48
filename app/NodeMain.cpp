// mivel-node: one node of the mesh, run headless with a console on standard input.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/Clock.h"
#include "platform/InternetAddress.h"
#include "platform/SocketException.h"
#include "platform/Thread.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "ui/ConsoleUserInterfaceTask.h"
#include "ui/HttpSetting.h"
#include "web/WebServer.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: mivel-node [--dir FOLDER] [--address IP] [--port N] [--http [IP:]PORT]\n"
         "       mivel-node --address-string IP:PORT\n"
         "  --dir FOLDER   run in this folder (created when missing; default: the current one)\n"
         "  --address IP   this node's own IPv4 address (default: the host name's first)\n"
         "  --port N       listening port for this run (default: the settings file's)\n"
         "  --http [IP:]PORT\n"
         "                 serve the web page and API there for this run (default: the http\n"
         "                 setting's, else off); loopback unless IP is given, and an IP other\n"
         "                 than loopback only as \"IP:PORT remote\"; 0 takes a free port\n"
         "  --address-string IP:PORT\n"
         "                 print the node address string of IP:PORT and exit\n"
         "Commands are read from standard input; type help.\n";
}

// Dotted-decimal text, read as the engine reads addresses everywhere else.
bool parseAddress(const std::string& text, uint32_t& address) {
  try {
    address = mivel::InternetAddress(text, 0).address();
    return true;
  } catch (const mivel::HostResolutionError&) {
    return false;
  }
}

bool parsePort(const std::string& text, uint16_t& port) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mivel::NodeOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << name << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--dir") {
      std::string folder = value("--dir");
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec || chdir(folder.c_str()) != 0) {
        std::cerr << "cannot use folder " << folder << ": " << std::strerror(errno) << "\n";
        return 2;
      }
    } else if (arg == "--address") {
      uint32_t address;
      std::string text = value("--address");
      if (!parseAddress(text, address)) {
        std::cerr << "not an IPv4 address: " << text << "\n";
        return 2;
      }
      options.address = address;
    } else if (arg == "--address-string") {
      std::string text = value("--address-string");
      size_t colon = text.rfind(':');
      uint32_t address;
      uint16_t port;
      if (colon == std::string::npos || !parseAddress(text.substr(0, colon), address) ||
          !parsePort(text.substr(colon + 1), port)) {
        std::cerr << "not IP:PORT: " << text << "\n";
        return 2;
      }
      mivel::NyNodeAddress converter;
      std::cout << converter.encode(mivel::InternetAddress(address, port)) << "\n";
      return 0;
    } else if (arg == "--port") {
      uint16_t port;
      std::string text = value("--port");
      if (!parsePort(text, port)) {
        std::cerr << "not a port: " << text << "\n";
        return 2;
      }
      options.port = port;
    } else if (arg == "--http") {
      std::string text = value("--http");
      if (auto problem = mivel::httpSettingProblem(text)) {
        std::cerr << "--http: " << *problem << "\n";
        return 2;
      }
      options.http = mivel::parseHttpSetting(text)->text();
    } else {
      std::cerr << "unknown option: " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }

  // Stop signals are taken by the console loop through a descriptor; every thread made from
  // here on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::cerr << "signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }

  mivel::ConsoleUserInterfaceTask ui(mivel::ThreadSingleton::get(), options, STDIN_FILENO,
                                     signalFd, std::cout);
  ui.attach(std::make_unique<mivel::WebServer>(std::cout));
  ui.start();
  mivel::sleepMs(1000);
  mivel::Thread::setCurrentPriority(mivel::Thread::kPriorityIdle);
  ui.join();
  close(signalFd);
  return ui.result();
}
