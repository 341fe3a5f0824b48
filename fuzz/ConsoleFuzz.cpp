// Command lines typed at the console of a node whose engine is built but whose tasks are not
// running, so that every command parses its arguments and reaches the tables. No line may
// crash the node or let an exception out of the console.

#include <unistd.h>

#include <sstream>

#include "FuzzTarget.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "console/ConsoleUserInterfaceTask.h"

using namespace mivel;

namespace {

struct Node {
  Node() : ui(environment, NodeOptions{0x7F000001, 3129}, -1, -1, out) {
    // The engine makes its files in the working folder.
    FUZZ_CHECK(::chdir(fuzz::scratchFolder().c_str()) == 0);
    logs::setDirectory(fuzz::scratchFolder());
    ui.buildEngine();
  }
  Environment environment;
  std::ostringstream out;
  ConsoleUserInterfaceTask ui;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node* node = new Node();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::ostringstream said;
    node->ui.console().execute(line, said);
  }
  // What the commands asked of the engine's tasks is dropped: they do not run here.
  node->ui.resource().mails().reset();
  return 0;
}
