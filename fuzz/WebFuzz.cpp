// Requests to the web API of a running node (its engine tasks, the console's loop taking the
// API's calls, the web server's own routes and checks), each answered from memory without a
// socket. The input is the method, the token or what stands in its place, the path with its
// query, a few header lines and the body. After every request the answer is a well-formed
// HTTP answer with a status the API gives and a JSON body, a request without the token was
// refused and changed nothing, and no folder setting points outside the node's folder.

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <thread>

#include "FuzzTarget.h"
#include "WebInput.h"
#include "cache/CacheHeaderTable.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "runtime/Log.h"
#include "support/FreePort.h"
#include "support/NodeListFile.h"
#include "console/ConsoleUserInterfaceTask.h"
#include "ui/SettingsChange.h"
#include "values/Configuration.h"
#include "web/ApiRequests.h"
#include "web/RequestReader.h"
#include "web/WebServer.h"

namespace fs = std::filesystem;
using namespace mivel;
using nlohmann::json;

namespace {

// Search words pile up across inputs; past this many they are cleared.
constexpr size_t kMaxSearchWords = 32;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What a request may have changed at once: the search words and every setting, in force and as
// saved. (The download list changes later, by mail to the control task.)
struct State {
  std::vector<std::string> words;
  std::vector<std::vector<std::string>> settings;
  std::string settingsFile;
  bool operator==(const State&) const = default;
};

// A node in the scratch folder with its web server on a loopback port; its console loop runs
// the calls the server hands to the user-interface task.
struct Node {
  Node() {
    folder = fuzz::scratchFolder() / "node";
    fs::create_directories(folder / "up");
    FUZZ_CHECK(::chdir(folder.c_str()) == 0);
    home = fs::canonical(folder);
    logs::setDirectory(folder);
    test::writeNodeList(folder, {});
    // A file to share, so that the cache has an entry for the download calls to find.
    std::ofstream(folder / "up" / fuzz::kWebSharedFile) << fuzz::kWebSharedText;

    NodeOptions options{0x7F000001, test::freePort()};
    options.http = "0";
    ui = std::make_unique<ConsoleUserInterfaceTask>(environment, options, -1, stopFd, discard);
    auto server = std::make_unique<WebServer>(discard);
    web = server.get();
    ui->attach(std::move(server));
    ui->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (web->port() == 0) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<uint8_t> shared = md5(fuzz::kWebSharedText);
    while (!environment.cacheHeaderTable().lookupHash(shared)) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream("http.token") >> token;
    FUZZ_CHECK(token.size() == 64);
    // Stopped before the statics it uses go away.
    std::atexit([] { stop(); });
  }

  static void stop();

  template <class Work>
  void onUi(Work work) {
    ui->calls().call(work, 60000);
  }

  State state() {
    State s;
    onUi([&] {
      s.words = ui->searchWords();
      for (const Setting& setting : settingsTable()) {
        s.settings.push_back(setting.value(ui->configuration()));
      }
      std::ifstream in(ui->configuration().settingsFile(), std::ios::binary);
      s.settingsFile.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    return s;
  }

  // Every folder the node would use, now and at its next start, is its own folder or below.
  void checkFolders() {
    onUi([&] {
      const Configuration& inForce = ui->configuration();
      const Configuration saved = savedSettings(inForce, inForce.settingsFile());
      for (const Setting& setting : settingsTable()) {
        if (!setting.folder) continue;
        for (const Configuration* configuration : {&inForce, &saved}) {
          std::string path;
          for (const std::string& word : setting.value(*configuration)) {
            path += (path.empty() ? "" : " ") + word;
          }
          const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
          FUZZ_CHECK(std::mismatch(home.begin(), home.end(), resolved.begin(), resolved.end())
                         .first == home.end());
        }
      }
    });
    // Nothing beside the node's folder in the scratch folder, where "../" would land.
    for (const auto& entry : fs::directory_iterator(fuzz::scratchFolder())) {
      FUZZ_CHECK(entry.path().filename() == "node");
    }
  }

  void forgetSearchWords() {
    onUi([&] {
      const std::vector<std::string> words = ui->searchWords();
      if (words.size() <= kMaxSearchWords) return;
      for (const std::string& word : words) ui->removeSearchWord(word);
    });
  }

  fs::path folder;
  fs::path home;
  Environment environment;
  std::ostream discard{nullptr};
  // Readable ends the console's loop, as a stop signal would.
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  std::unique_ptr<ConsoleUserInterfaceTask> ui;
  WebServer* web = nullptr;
  std::string token;
};

Node* node = nullptr;

void Node::stop() {
  if (node == nullptr) return;
  const uint64_t one = 1;
  FUZZ_CHECK(::write(node->stopFd, &one, sizeof one) == sizeof one);
  node->ui->join();
}

struct Request {
  std::string method;
  std::string target;
  std::string text;
  bool tokenSent = false;
};

Request readRequest(fuzz::Input& input, const std::string& token) {
  Request request;
  request.method = fuzz::kWebMethods[input.byte() % std::size(fuzz::kWebMethods)];
  const uint8_t tokenMode = input.byte() % 4;
  std::string authorization = "Bearer " + token;
  if (tokenMode == fuzz::kTokenText) authorization = input.text(input.byte());
  request.target = input.text(input.byte());
  std::vector<std::string> headers;
  for (int n = input.byte() % 4; n > 0; --n) {
    std::string line = input.text(input.byte());
    std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
    // A compressed answer says nothing more of the API and could not be read back here.
    if (lower(line).find("accept-encoding") == std::string::npos) headers.push_back(line);
  }
  const std::string body = input.text(input.remaining());

  std::string& text = request.text;
  text = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (tokenMode != fuzz::kNoToken) text += "Authorization: " + authorization + "\r\n";
  if (!body.empty() || request.method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
  }
  for (const std::string& line : headers) text += line + "\r\n";
  text += "\r\n" + body;
  request.tokenSent = text.find(token) != std::string::npos;
  return request;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The final answer of the bytes written back (after any 100 Continue); a chunked body is joined
// from the chunks there are.
Answer readAnswer(const std::string& bytes, bool head) {
  Answer answer;
  size_t at = 0;
  for (;;) {
    FUZZ_CHECK(bytes.compare(at, 9, "HTTP/1.1 ") == 0 && bytes.size() >= at + 12);
    answer.status = std::stoi(bytes.substr(at + 9, 3));
    const size_t end = bytes.find("\r\n\r\n", at);
    FUZZ_CHECK(end != std::string::npos);
    if (answer.status >= 200) {
      size_t line = bytes.find("\r\n", at) + 2;
      while (line < end + 2) {
        const size_t next = bytes.find("\r\n", line);
        const std::string header = bytes.substr(line, next - line);
        const size_t colon = header.find(": ");
        FUZZ_CHECK(colon != std::string::npos);
        answer.headers[lower(header.substr(0, colon))] = header.substr(colon + 2);
        line = next + 2;
      }
      at = end + 4;
      break;
    }
    at = end + 4;
  }
  if (answer.headers["transfer-encoding"] == "chunked") {
    for (;;) {
      const size_t line = bytes.find("\r\n", at);
      if (line == std::string::npos) break;
      const size_t size = std::stoul(bytes.substr(at, line - at), nullptr, 16);
      if (size == 0) break;
      answer.body += bytes.substr(line + 2, size);
      at = line + 2 + size + 2;
    }
  } else {
    answer.body = bytes.substr(at);
    if (!head && answer.headers.count("content-length") != 0) {
      FUZZ_CHECK(std::stoul(answer.headers["content-length"]) == answer.body.size());
    }
  }
  return answer;
}

// Statuses the API and the library's own checks answer with; 500 says that an exception other
// than the API's own got out of a handler, 503 that a call was not taken.
const std::set<int> kStatuses = {200, 400, 401, 403, 404, 409, 413, 414, 415, 431, 501};
// The messages of answers the library makes before any route runs.
const std::set<std::string> kLibraryErrors = {"the body is too large", "no such resource",
                                              "the request failed"};

void checkAnswer(const Request& request, const Answer& answer) {
  FUZZ_CHECK(kStatuses.count(answer.status) != 0);
  const std::string type = answer.headers.count("content-type") ? answer.headers.at("content-type")
                                                                 : "";
  const bool api = startsWith(request.target, "/api/");
  json body;
  if (request.method == "HEAD" && answer.body.empty()) {
    // No body to read; a request too broken to be known as HEAD gets one.
  } else if (startsWith(type, "application/json")) {
    body = json::parse(answer.body, nullptr, false);
    FUZZ_CHECK(!body.is_discarded());
    if (answer.status != 200) FUZZ_CHECK(body.is_object() && body["error"].is_string());
  } else if (startsWith(type, "text/event-stream")) {
    FUZZ_CHECK(answer.status == 200 && request.tokenSent);
    FUZZ_CHECK(startsWith(answer.body, "id: ") || startsWith(answer.body, ": ping"));
  } else {
    // The page's files, which need no token.
    FUZZ_CHECK(answer.status == 200 && !api);
    FUZZ_CHECK(startsWith(type, "text/html") || startsWith(type, "text/css") ||
               type.find("javascript") != std::string::npos);
  }
  if (!request.tokenSent && api && request.method != "HEAD") {
    FUZZ_CHECK(answer.status == 401 ||
               (answer.status != 200 && kLibraryErrors.count(body.value("error", "")) != 0));
  }
  if (!request.tokenSent && api && request.method == "HEAD") {
    FUZZ_CHECK(answer.status != 200);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (node == nullptr) node = new Node();
  fuzz::Input input(data, size);
  const Request request = readRequest(input, node->token);
  const State before = node->state();
  const std::string bytes = node->web->serveRequest(request.text);
  // A request whose framing is refused gets the refusal before anything reads it; one that is
  // not whole gets nothing.
  RequestReader framing(RequestReader::Limits{RequestReader::Limits().head, kMaxRequestBody});
  framing.take(request.text);
  if (framing.state() == RequestReader::State::kRefused) {
    FUZZ_CHECK(bytes == refusalAnswer(framing.refusalStatus(), framing.refusalReason()));
  } else if (framing.state() != RequestReader::State::kComplete) {
    FUZZ_CHECK(bytes.empty());
  } else {
    checkAnswer(request, readAnswer(bytes, request.method == "HEAD"));
  }
  if (!request.tokenSent || framing.state() != RequestReader::State::kComplete) {
    FUZZ_CHECK(node->state() == before);
  }
  node->checkFolders();
  node->forgetSearchWords();
  return 0;
}
