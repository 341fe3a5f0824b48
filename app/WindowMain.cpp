// mivel: one node of the mesh, with its window.
#include <unistd.h>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "gui/Application.h"
#include "gui/GraphicalUserInterfaceTask.h"
#include "gui/MessagePresenter.h"
#include "platform/FileLimit.h"
#include "runtime/Environment.h"
#include "ui/CommandLine.h"
#include "ui/HttpSetting.h"
#include "ui/NodeFolder.h"
#include "ui/Signals.h"
#include "ui/Version.h"
#include "values/Settings.h"
#include "web/WebServer.h"

namespace {

constexpr int kUsageStatus = 2;

QStringList arguments(int argc, char** argv) {
  QStringList list;
  for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
  return list;
}

int usageError(const std::string& text) {
  std::cerr << "mivel: " << text << " (mivel --help lists the options)\n";
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "One node of the mesh, with its window.\n\n" + QString(mivel::kUsageNote) +
      "\nSIGTERM and SIGINT stop the node, as closing the window does.");
  const QCommandLineOption help({"h", "help"}, "Print this help and exit.");
  const QCommandLineOption version("version", "Print the version and the protocol and exit.");
  const QCommandLineOption dir("dir", "Run in this folder (made when missing).", "FOLDER");
  const QCommandLineOption address(
      "address", "This node's own IPv4 address, announced to others (default: the host name's "
                 "first).",
      "IP");
  const QCommandLineOption bind(
      "bind", "The local IPv4 address to listen on (default: the bind setting's, else all).",
      "IP");
  const QCommandLineOption port("port", "The listening port for this run (default: the port "
                                        "setting's).",
                                "N");
  const QCommandLineOption http(
      "http",
      "Serve the web page and API there for this run (default: the http setting's, else off): "
      "loopback unless IP is given, an IP other than loopback only as \"IP:PORT remote\"; 0 "
      "takes a free port.",
      "[IP:]PORT");
  const QCommandLineOption search("search", "Search for these words at start.", "WORDS");
  const QCommandLineOption screenshot(
      "screenshot", "After the first timer pass, write one PNG per tab page here and exit.",
      "FOLDER");
  parser.addOptions({help, version, dir, address, bind, port, http, search, screenshot});
  if (!parser.parse(arguments(argc, argv))) {
    return usageError(parser.errorText().toStdString());
  }
  if (!parser.positionalArguments().isEmpty()) {
    return usageError("unexpected argument " + parser.positionalArguments().front().toStdString());
  }
  if (parser.isSet(help)) {
    // Without an application object the parser cannot know the program's name.
    std::cout << parser.helpText().replace("<executable_name>", "mivel").toStdString();
    return 0;
  }
  if (parser.isSet(version)) {
    std::cout << mivel::versionText("mivel");
    return 0;
  }

  mivel::WindowOptions options;
  // Each option's text is checked as mivel-node checks it, and refused in the same words.
  auto text = [&parser](const QCommandLineOption& option) {
    return parser.value(option).toStdString();
  };
  using Check = std::optional<std::string> (*)(const std::string&);
  const std::pair<const QCommandLineOption*, Check> checks[] = {
      {&address, mivel::addressProblem},
      {&bind, mivel::addressProblem},
      {&port, mivel::portProblem},
      {&http, [](const std::string& t) { return mivel::httpSettingProblem(t); }}};
  for (const auto& [option, check] : checks) {
    if (!parser.isSet(*option)) continue;
    if (auto problem = check(text(*option))) {
      return usageError("--" + option->names().front().toStdString() + ": " + *problem);
    }
  }
  if (parser.isSet(address)) options.node.address = *mivel::parseIPv4(text(address));
  if (parser.isSet(bind)) options.node.bind = *mivel::parseIPv4(text(bind));
  if (parser.isSet(port)) options.node.port = *mivel::parsePort(text(port));
  if (parser.isSet(http)) options.node.http = mivel::parseHttpSetting(text(http))->text();
  options.search = text(search);
  if (parser.isSet(screenshot)) {
    options.screenshotFolder = std::filesystem::absolute(text(screenshot));
  }

  std::string folder = text(dir);
  if (folder.empty()) {
    auto chosen = mivel::defaultNodeFolder();
    if (!chosen) {
      return usageError("no folder: give --dir FOLDER (none of STATE_DIRECTORY, XDG_DATA_HOME "
                        "and HOME is set)");
    }
    folder = chosen->string();
  }
  if (auto failure = mivel::enterNodeFolder(folder)) {
    std::cerr << "mivel: " << *failure << "\n";
    return kUsageStatus;
  }

  mivel::raiseOpenFileLimit();
  // Before any thread is made: every one inherits the blocked signals.
  options.stopSignalFd = mivel::openSignalDescriptor(true);
  if (options.stopSignalFd < 0) {
    std::cerr << "signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }

  // The desktop entry's name, by which the desktop finds the window's icon.
  QGuiApplication::setDesktopFileName("mivel");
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
