// mivel: one node of the mesh, with its window.
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "console/ControlService.h"
#include "console/ControlSocket.h"
#include "gui/Application.h"
#include "gui/GraphicalUserInterfaceTask.h"
#include "gui/MessagePresenter.h"
#include "gui/MivelMainForm.h"
#include "platform/FileLimit.h"
#include "runtime/Environment.h"
#include "ui/CommandLine.h"
#include "ui/HttpSetting.h"
#include "ui/NodeFolder.h"
#include "ui/Signals.h"
#include "ui/TextFormat.h"
#include "ui/Version.h"
#include "values/Settings.h"
#include "values/ShareLink.h"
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

// A node that runs for the folder already takes the link and its window comes to the front,
// instead of a second node starting. Nothing when none answers, and for a plain start unless a
// window raised itself (a headless node has none: the start then ends at the refusal of a second
// node); else the exit status: the download's (0 added, 1 refused, the reason on standard error).
std::optional<int> handOver(const std::string& link) {
  const std::string socket = mivel::ControlServer::kFileName;
  std::ostringstream answer;
  std::ostringstream problem;
  if (link.empty()) {
    if (mivel::runControlClient(socket, "show", answer, problem, 10000) == 0) return 0;
    return std::nullopt;
  }
  const int status = mivel::runControlClient(socket, "download " + mivel::quotedWord(link), answer,
                                             problem, 10000);
  if (status == 3) return std::nullopt;
  std::cerr << problem.str();
  if (status == 1) std::cerr << answer.str();
  std::ostringstream ignored;
  mivel::runControlClient(socket, "show", ignored, ignored, 10000);
  return status;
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
  parser.addPositionalArgument(
      "LINK",
      "A share link (mivel:?h=HASH&s=SIZE&n=NAME) to download. When a node runs for the "
      "folder already, the link goes to it and its window comes to the front.",
      "[LINK]");
  if (!parser.parse(arguments(argc, argv))) {
    return usageError(parser.errorText().toStdString());
  }
  // One share link may follow the options: the desktop hands a clicked link over so.
  std::string link;
  const QStringList positional = parser.positionalArguments();
  if (!positional.isEmpty()) {
    link = positional.front().toStdString();
    if (positional.size() > 1 || !mivel::looksLikeShareLink(link)) {
      return usageError("unexpected argument " + positional.back().toStdString());
    }
    try {
      mivel::parseShareLink(link);
    } catch (const mivel::ShareLinkError& e) {
      return usageError(e.what());
    }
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

  if (auto status = handOver(link)) return *status;
  options.link = link;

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
    // mivel-node ctl, and a second start of the window, reach this one through its socket.
    ui.attach(std::make_unique<mivel::ControlService>(
        [&ui](mivel::Console& console) {
          console.add("show", "show                 bring the window to the front",
                      [&ui](const mivel::Console::Arguments&, std::ostream& out) {
                        if (mivel::MivelMainForm* form = ui.mainForm()) form->bringToFront();
                        out << "shown\n";
                      });
        },
        [] { QCoreApplication::exit(0); }));
    // Qt's loop belongs to the main thread, so the task runs here rather than on a thread of
    // its own.
    ui.runOnCallingThread();
    result = ui.result();
  }
  close(options.stopSignalFd);
  return result;
}
