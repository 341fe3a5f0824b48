// mivel: one node of the mesh, with its window.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "gui/Application.h"
#include "gui/GraphicalUserInterfaceTask.h"
#include "gui/MessagePresenter.h"
#include "platform/FileLimit.h"
#include "platform/InternetAddress.h"
#include "platform/SocketException.h"
#include "runtime/Environment.h"
#include "ui/HttpSetting.h"
#include "ui/NodeFolder.h"
#include "web/WebServer.h"

namespace {

QStringList arguments(int argc, char** argv) {
  QStringList list;
  for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  QCommandLineParser parser;
  parser.setApplicationDescription("One node of the mesh, with its window.");
  const QCommandLineOption help({"h", "help"}, "Show this help.");
  const QCommandLineOption dir("dir", "Run in this folder (created when missing).", "FOLDER");
  const QCommandLineOption address("address", "This node's own IPv4 address.", "IP");
  const QCommandLineOption port("port", "The listening port for this run.", "N");
  const QCommandLineOption http(
      "http",
      "Serve the web page and API there for this run: [IP:]PORT, loopback unless IP is given, an "
      "IP other than loopback only as \"IP:PORT remote\"; 0 takes a free port.",
      "[IP:]PORT");
  const QCommandLineOption search("search", "Search for these words at start.", "WORDS");
  const QCommandLineOption screenshot(
      "screenshot", "After the first timer pass, write one PNG per tab page here and exit.",
      "FOLDER");
  parser.addOptions({help, dir, address, port, http, search, screenshot});
  if (!parser.parse(arguments(argc, argv))) {
    std::cerr << parser.errorText().toStdString() << "\n" << parser.helpText().toStdString();
    return 2;
  }
  if (parser.isSet(help)) {
    std::cout << parser.helpText().toStdString();
    return 0;
  }

  mivel::WindowOptions options;
  if (parser.isSet(dir)) {
    if (auto failure = mivel::enterNodeFolder(parser.value(dir).toStdString())) {
      std::cerr << *failure << "\n";
      return 2;
    }
  }
  if (parser.isSet(address)) {
    const std::string text = parser.value(address).toStdString();
    try {
      options.node.address = mivel::InternetAddress(text, 0).address();
    } catch (const mivel::HostResolutionError&) {
      std::cerr << "not an IPv4 address: " << text << "\n";
      return 2;
    }
  }
  if (parser.isSet(port)) {
    bool ok = false;
    const uint value = parser.value(port).toUInt(&ok);
    if (!ok || value > 65535) {
      std::cerr << "not a port: " << parser.value(port).toStdString() << "\n";
      return 2;
    }
    options.node.port = static_cast<uint16_t>(value);
  }
  if (parser.isSet(http)) {
    const std::string text = parser.value(http).toStdString();
    if (auto problem = mivel::httpSettingProblem(text)) {
      std::cerr << "--http: " << *problem << "\n";
      return 2;
    }
    options.node.http = mivel::parseHttpSetting(text)->text();
  }
  options.search = parser.value(search).toStdString();
  if (parser.isSet(screenshot)) {
    options.screenshotFolder = std::filesystem::absolute(parser.value(screenshot).toStdString());
  }

  mivel::raiseOpenFileLimit();

  // Stop signals reach the window's loop through a descriptor; every thread made from here on
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  options.stopSignalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (options.stopSignalFd < 0) {
    std::cerr << "signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }

  mivel::Application application(argc, argv);
  mivel::DialogPresenter presenter;
  int result = 1;
  {
    mivel::GraphicalUserInterfaceTask ui(mivel::ThreadSingleton::get(), presenter, options);
    ui.attach(std::make_unique<mivel::WebServer>(std::cout));
    // Qt's loop belongs to the main thread, so the task runs here rather than on a thread of
    // its own.
    ui.runOnCallingThread();
    result = ui.result();
  }
  close(options.stopSignalFd);
  return result;
}
