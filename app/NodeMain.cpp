// mivel-node: one node of the mesh, run headless with a console on standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileLimit.h"
#include "platform/InternetAddress.h"
#include "platform/Thread.h"
#include "protocol/NyNodeAddress.h"
#include "runtime/Environment.h"
#include "ui/CommandLine.h"
#include "console/ConsoleUserInterfaceTask.h"
#include "console/ControlSocket.h"
#include "ui/HttpSetting.h"
#include "ui/NodeFolder.h"
#include "ui/Signals.h"
#include "ui/Version.h"
#include "values/Settings.h"
#include "web/WebServer.h"

namespace {

constexpr int kUsageStatus = 2;

// A check of an option's text; CLI11 prefixes its message with the option's name.
CLI::Validator validator(std::optional<std::string> (*problem)(const std::string&),
                         const char* name) {
  return CLI::Validator(
      [problem](std::string& text) { return problem(text).value_or(std::string()); }, "", name);
}

std::optional<std::string> httpProblem(const std::string& text) {
  return mivel::httpSettingProblem(text);
}

// Writes the refusal to standard error with the program's name in front and answers exit status 2,
// which main returns at once.
int usageError(const std::string& text) {
  std::cerr << "mivel-node: " << text << " (mivel-node --help lists the options)\n";
  return kUsageStatus;
}

// `ctl`: one console line to the node of the folder, which is not made for it.
int runControl(const std::string& folder, const std::vector<std::string>& words) {
  // Joins the words with single spaces, each one passed through quotedWord, so that an argument
  // holding spaces can reach the node's console as one word.
  std::string line;
  for (const std::string& word : words) {
    line += (line.empty() ? "" : " ") + mivel::quotedWord(word);
  }
  if (::chdir(folder.c_str()) != 0) {
    // errno is saved at once, because the stat call and the stream output below may overwrite it.
    const int error = errno;
    struct stat status{};
    // A folder that cannot be entered for lack of permission and that belongs to another effective
    // user means that user's node, reported with its own status (4 in the help footer); any other
    // failure gives 3.
    if (error == EACCES && ::stat(folder.c_str(), &status) == 0 && status.st_uid != ::geteuid()) {
      std::cerr << mivel::otherUsersNode(folder, status.st_uid) << "\n";
      return mivel::kOtherUserStatus;
    }
    std::cerr << "no node runs in " << folder << ": " << std::strerror(error) << "\n";
    return 3;
  }
  // The client's status becomes ctl's exit status, as listed in the help footer; the working
  // directory was changed first, so the socket is named by its bare file name.
  return mivel::runControlClient(mivel::ControlServer::kFileName, line, std::cout, std::cerr,
                                 60000, folder + "/" + mivel::ControlServer::kFileName);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("One node of the mesh, headless: it reads console commands from standard input\n"
               "and from its control socket (type help).",
               "mivel-node");
  app.get_formatter()->column_width(26);
  // An option given twice takes its last value, as a later word overrides an earlier one.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer(std::string(mivel::kUsageNote) +
             "\n"
             "--http takes a port (on 127.0.0.1), IP:PORT, or \"IP:PORT remote\" for an IP other\n"
             "than loopback; 0 takes a free port.\n"
             "ctl exits with 0 when the command was done, 1 when it failed (its answer says why),\n"
             "3 when no node runs there, 4 when the node runs as another user, 5 when the node is\n"
             "busy with other clients.\n"
             "SIGTERM and SIGINT stop the node; SIGHUP reads mivel.stt again.");

  // Every option is kept as text here; the validators only check it, and the values are parsed
  // after the parse succeeds.
  std::string folder, address, bind, port, http, endpoint;
  bool verbose = false, version = false;
  app.add_option("--dir", folder, "run in this folder (made when missing)")
      ->type_name("FOLDER")
      ->group("Node");
  app.add_option("--address", address, "own IPv4 address, announced to others")
      ->type_name("IP")
      ->check(validator(mivel::addressProblem, "IP"))
      ->group("Node");
  app.add_option("--bind", bind, "IPv4 address to listen on (default: all)")
      ->type_name("IP")
      ->check(validator(mivel::addressProblem, "IP"))
      ->group("Node");
  app.add_option("--port", port, "listening port for this run (1 to 65535)")
      ->type_name("N")
      ->check(validator(mivel::portProblem, "N"))
      ->group("Node");
  app.add_option("--http", http, "serve the web page and API there for this run")
      ->type_name("[IP:]PORT")
      ->check(validator(httpProblem, "[IP:]PORT"))
      ->group("Node");
  app.add_flag("--verbose", verbose, "also tell of mesh links made and lost")->group("Node");
  app.add_option("--address-string", endpoint, "print the node address string of IP:PORT")
      ->type_name("IP:PORT")
      ->check(validator(mivel::endpointProblem, "IP:PORT"))
      ->group("Other");
  app.add_flag("--version", version, "print the version and the protocol")->group("Other");
  app.set_help_flag("-h,--help", "print this help and exit")->group("Other");
  CLI::App* ctl = app.add_subcommand(
      "ctl", "ctl COMMAND [ARGS...]: run a command in the node of FOLDER");
  // Everything after ctl is the command's, dashes too ("search -live").
  ctl->prefix_command();
  // Unknown words do not throw; they stay in remaining() and are refused below with this program's
  // own wording.
  app.allow_extras();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--port: 1 required N missing"
    const std::string text = e.what();
    // Keeps the text before the first colon, the option's name: "--port: 1 required N missing"
    // becomes "--port needs a value".
    return usageError(text.substr(0, text.find(':')) + " needs a value");
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }
  if (const std::vector<std::string> rest = app.remaining(); !rest.empty()) {
    const std::string& first = rest.front();
    // A first leftover word that starts with a dash counts as an option: "-x" gives "unknown
    // option -x", "foo" gives "unexpected argument foo".
    return usageError((first.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") +
                      first);
  }

  // --version and --address-string end the run before any folder is chosen, so they work even when
  // no default folder can be found.
  if (version) {
    std::cout << mivel::versionText("mivel-node");
    return 0;
  }
  if (!endpoint.empty()) {
    std::cout << mivel::NyNodeAddress().encode(mivel::parseAddressAndPort(endpoint)) << "\n";
    return 0;
  }
  if (folder.empty()) {
    auto chosen = mivel::defaultNodeFolder();
    if (!chosen) {
      std::cerr << "mivel-node: no folder: give --dir FOLDER (none of STATE_DIRECTORY, "
                   "XDG_DATA_HOME and HOME is set)\n";
      return kUsageStatus;
    }
    folder = chosen->string();
  }
  // ctl is handled only after the folder is settled, so a plain ctl reaches the node of the
  // default folder.
  if (ctl->parsed()) {
    if (ctl->remaining().empty()) return usageError("ctl needs a command (try: ctl help)");
    return runControl(folder, ctl->remaining());
  }

  mivel::NodeOptions options;
  options.controlSocket = true;
  options.verbose = verbose;
  // The validators already refused any text these parsers reject, so the results are dereferenced
  // without a check.
  if (!address.empty()) options.address = *mivel::parseIPv4(address);
  if (!bind.empty()) options.bind = *mivel::parseIPv4(bind);
  if (!port.empty()) options.port = *mivel::parsePort(port);
  if (!http.empty()) options.http = mivel::parseHttpSetting(http)->text();

  // An answer here is a message: the folder could not be made or entered, and the run ends with
  // the usage status.
  if (auto failure = mivel::enterNodeFolder(folder)) {
    std::cerr << "mivel-node: " << *failure << "\n";
    return kUsageStatus;
  }
  mivel::raiseOpenFileLimit();
  // Before any thread is made: every one inherits the blocked signals.
  const int signalFd = mivel::openSignalDescriptor(false);
  // A negative descriptor means the signal descriptor could not be opened; errno is reported and
  // the status is 1.
  if (signalFd < 0) {
    std::cerr << "signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }

  // The task reads console lines from standard input and stop or reload signals from signalFd, and
  // writes its answers to standard output.
  mivel::ConsoleUserInterfaceTask ui(mivel::ThreadSingleton::get(), options, STDIN_FILENO,
                                     signalFd, std::cout);
  ui.attach(std::make_unique<mivel::WebServer>(std::cout));
  ui.start();
  mivel::sleepMs(1000);
  // After a second, the main thread drops to idle priority; from here on it only waits for the
  // task.
  mivel::Thread::setCurrentPriority(mivel::Thread::kPriorityIdle);
  ui.join();
  // The signal descriptor is closed only after join, because the task reads it until it ends.
  close(signalFd);
  return ui.result();
}
