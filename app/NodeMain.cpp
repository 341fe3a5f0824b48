// mivel-node: one node of the mesh, run headless with a console on standard input.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/Clock.h"
#include "platform/FileLimit.h"
#include "platform/InternetAddress.h"
#include "platform/SocketException.h"
#include "platform/Thread.h"
#include "protocol/NyNodeAddress.h"
#include "protocol/NyProtocolHeader.h"
#include "runtime/Environment.h"
#include "ui/ConsoleUserInterfaceTask.h"
#include "ui/ControlSocket.h"
#include "ui/HttpSetting.h"
#include "ui/NodeFolder.h"
#include "values/Settings.h"
#include "web/WebServer.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: mivel-node [--dir FOLDER] [--address IP] [--port N] [--http [IP:]PORT]\n"
         "                  [--verbose]\n"
         "       mivel-node [--dir FOLDER] ctl COMMAND [ARGS...]\n"
         "       mivel-node --address-string IP:PORT\n"
         "       mivel-node --version\n"
         "  --dir FOLDER   run in this folder (created when missing; default: the current one)\n"
         "  --address IP   this node's own IPv4 address (default: the host name's first)\n"
         "  --port N       listening port for this run (default: the settings file's)\n"
         "  --http [IP:]PORT\n"
         "                 serve the web page and API there for this run (default: the http\n"
         "                 setting's, else off); loopback unless IP is given, and an IP other\n"
         "                 than loopback only as \"IP:PORT remote\"; 0 takes a free port\n"
         "  --verbose      also tell of links made and lost\n"
         "  ctl COMMAND    run one console command in the node running in FOLDER, print its\n"
         "                 answer and exit (0: done, 1: the command failed, 3: no node there,\n"
         "                 5: the node is busy with other clients, try again)\n"
         "  --address-string IP:PORT\n"
         "                 print the node address string of IP:PORT and exit\n"
         "  --version      print the program's version and the protocol it speaks\n"
         "Commands are read from standard input and from the control socket mivel.sock in the\n"
         "node's folder; type help.\n";
}

}  // namespace

int main(int argc, char** argv) {
  mivel::NodeOptions options;
  options.controlSocket = true;
  std::string folder;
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
      folder = value("--dir");
    } else if (arg == "--address") {
      std::string text = value("--address");
      try {
        options.address = mivel::InternetAddress(text, 0).address();
      } catch (const mivel::HostResolutionError&) {
        std::cerr << "not an IPv4 address: " << text << "\n";
        return 2;
      }
    } else if (arg == "--address-string") {
      std::string text = value("--address-string");
      try {
        mivel::InternetAddress address = mivel::parseAddressAndPort(text);
        std::cout << mivel::NyNodeAddress().encode(address) << "\n";
      } catch (const mivel::Exception&) {
        std::cerr << "not IP:PORT: " << text << "\n";
        return 2;
      }
      return 0;
    } else if (arg == "--port") {
      std::string text = value("--port");
      options.port = mivel::parsePort(text);
      if (!options.port) {
        std::cerr << "not a port from 1 to 65535: " << text << "\n";
        return 2;
      }
    } else if (arg == "--http") {
      std::string text = value("--http");
      if (auto problem = mivel::httpSettingProblem(text)) {
        std::cerr << "--http: " << *problem << "\n";
        return 2;
      }
      options.http = mivel::parseHttpSetting(text)->text();
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--version") {
      std::cout << "mivel-node " << MIVEL_VERSION << "\n"
                << "protocol " << mivel::NyProtocolHeader::kName << ", version "
                << mivel::NyProtocolHeader::kVersion << "\n";
      return 0;
    } else if (arg == "ctl") {
      if (i + 1 >= argc) {
        std::cerr << "ctl needs a command (try: ctl help)\n";
        return 2;
      }
      std::string line;
      for (int k = i + 1; k < argc; ++k) {
        line += (line.empty() ? "" : " ") + mivel::Console::quoted(argv[k]);
      }
      // A folder without a node is not made for it.
      if (!folder.empty() && chdir(folder.c_str()) != 0) {
        std::cerr << "no node runs in " << folder << ": " << std::strerror(errno) << "\n";
        return 3;
      }
      const std::string socketPath =
          (folder.empty() ? std::filesystem::current_path().string() : folder) + "/" +
          mivel::ControlServer::kFileName;
      return mivel::runControlClient(mivel::ControlServer::kFileName, line, std::cout, std::cerr,
                                     60000, socketPath);
    } else {
      std::cerr << "unknown option: " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }

  if (!folder.empty()) {
    if (auto failure = mivel::enterNodeFolder(folder)) {
      std::cerr << *failure << "\n";
      return 2;
    }
  }

  mivel::raiseOpenFileLimit();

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
