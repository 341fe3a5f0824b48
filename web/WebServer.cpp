#include "web/WebServer.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <httplib.h>

#include "cache/DownloadItem.h"
#include "platform/FileLimit.h"
#include "platform/Hex.h"
#include "platform/SocketException.h"
#include "platform/WakeEvent.h"
#include "runtime/EventLines.h"
#include "runtime/Log.h"
#include "ui/HttpSetting.h"
#include "ui/NodeList.h"
#include "ui/NodeListSource.h"
#include "ui/Requests.h"
#include "values/Configuration.h"
#include "web/AccessToken.h"
#include "web/ApiJson.h"
#include "web/ApiLists.h"
#include "web/ApiRequests.h"
#include "web/HttpConnections.h"
#include "web/PageFiles.h"
#include "web/RequestReader.h"

namespace mivel {

namespace {

using nlohmann::json;

// A request the API answers with this status and message.
class ApiError : public Exception {
 public:
  ApiError(int status, std::string message) : Exception(std::move(message)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The library's server, answering requests that were read whole beforehand.
class HttpServer : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // The library ends a streamed answer once its own listening socket is gone; the requests
  // come from our listener, which stands in for it while the server runs.
  void setRunning(bool running) { svr_sock_ = running ? 0 : INVALID_SOCKET; }
};

// A client connection as the library sees it: reads the request in hand and writes the answer
// into the exchange. An answer in chunks (an event stream) goes straight to the client's
// socket from its head on; answering into memory, it stops taking writes after its head and
// its first part, so that an endless stream ends.
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(HttpExchange& exchange) : exchange_(exchange) {}

  bool is_readable() const override { return read_ < exchange_.request().size(); }
  bool is_writable() const override { return live_ ? exchange_.writable() : bodyWrites_ < 1; }
  ssize_t read(char* ptr, size_t size) override {
    const std::string& request = exchange_.request();
    size = std::min(size, request.size() - read_);
    std::memcpy(ptr, request.data() + read_, size);
    read_ += size;
    return static_cast<ssize_t>(size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (live_) return exchange_.stream({ptr, size}) ? static_cast<ssize_t>(size) : -1;
    if (!is_writable()) return -1;
    if (inBody_) ++bodyWrites_;
    std::string& answer = exchange_.answer();
    answer.append(ptr, size);
    // An interim head (100 Continue) is followed by the answer's own.
    for (size_t end; !inBody_ && (end = answer.find("\r\n\r\n", head_)) != std::string::npos;) {
      if (answer.compare(head_, 10, "HTTP/1.1 1") != 0) {
        inBody_ = true;
        status_ = std::atoi(answer.c_str() + head_ + 9);
        if (exchange_.canStream() && chunked(answer.substr(head_, end + 2 - head_))) {
          live_ = true;
          if (!exchange_.stream({})) return -1;
        }
      }
      head_ = end + 4;
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = exchange_.peer().addressText();
    port = exchange_.peer().port();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  // The answer's status, once its head is written.
  int status() const { return status_; }

 private:
  static bool chunked(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
  }

  HttpExchange& exchange_;
  size_t read_ = 0;
  size_t head_ = 0;
  bool inBody_ = false;
  int bodyWrites_ = 0;
  bool live_ = false;
  int status_ = 0;
};

// The answer to a refused request: an only copy that was not to be deleted is a conflict with
// the node's state, as a file already listed is.
int statusOf(RequestError error) {
  switch (error) {
    case RequestError::kNotFound:
      return 404;
    case RequestError::kConflict:
    case RequestError::kRefused:
      return 409;
    case RequestError::kNotRunning:
      return 503;
    case RequestError::kUnavailable:
      return 502;
    case RequestError::kBadArgument:
      break;
  }
  return 400;
}

// Event streams hold a worker each: enough of them are left for the calls.
constexpr int kMaxEventStreams = 6;
// An idle event stream sends a comment this often, so a reader that went away is noticed.
constexpr int kEventPingMs = 15000;

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(jsonText(body), "application/json; charset=utf-8");
}

void answerError(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, {{"error", message}});
}

// Whether a request's Host names this node: an address, localhost, or none at all. A page of
// another site whose name was pointed at this address (DNS rebinding) comes with that name.
bool answeredHost(const std::string& host) {
  if (host.empty()) return true;
  std::string name = host;
  if (name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    in6_addr address{};
    return (rest.empty() || (rest.size() > 1 && rest.front() == ':' &&
                             rest.find_first_not_of("0123456789", 1) == std::string::npos)) &&
           ::inet_pton(AF_INET6, name.substr(1, close - 1).c_str(), &address) == 1;
  }
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    if (colon + 1 == name.size() ||
        name.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
      return false;
    }
    name.resize(colon);
  }
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  in_addr address{};
  return name == "localhost" || ::inet_pton(AF_INET, name.c_str(), &address) == 1;
}

}  // namespace

class WebServer::Impl {
 public:
  Impl(UserInterfaceTask& ui, const Options& options, std::string token)
      : ui_(ui),
        requests_(ui),
        options_(options),
        token_(std::move(token)),
        limits_(connectionLimits()),
        connections_(limits_, [this](HttpExchange& exchange) { serve(exchange); }) {
    server_.set_payload_max_length(kMaxRequestBody);
    server_.set_keep_alive_timeout(limits_.idleMs / 1000);
    server_.set_keep_alive_max_count(limits_.requestsPerConnection);
    httplib::Headers headers;
    for (const AnswerHeader& header : kAnswerHeaders) {
      headers.emplace(std::string(header.name), std::string(header.value));
    }
    server_.set_default_headers(std::move(headers));
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return authorize(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                 : httplib::Server::HandlerResponse::Handled;
    });
    // A client without the token gets no more of this connection.
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status != 401 || res.has_header("Connection")) return;
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    });
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      const char* reason = res.status == 413   ? "the body is too large"
                           : res.status == 404 ? "no such resource"
                                               : "the request failed";
      answerError(res, res.status, reason);
    });
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const ApiError& e) {
            answerError(res, e.status(), e.what());
          } catch (const RequestFailed& e) {
            answerError(res, statusOf(e.error()), e.what());
          } catch (const CallNotTaken& e) {
            answerError(res, 503, e.what());
          } catch (const std::exception& e) {
            webLog(describeException(e));
            answerError(res, 500, describeException(e));
          } catch (...) {
            answerError(res, 500, "unknown failure");
          }
        });
    routePage();
    routeApi();
    routeNodeLists();
    routeUpnp();
  }

  // Binds now, so that a taken or refused address fails the start; serves on its own thread.
  void listen(const InternetAddress& endpoint) {
    try {
      server_.setRunning(true);
      port_ = connections_.listen(endpoint);
    } catch (const SocketException& e) {
      server_.setRunning(false);
      throw Exception("the web server cannot listen on " + endpoint.toString() + ": " +
                      std::strerror(e.code()));
    }
  }

  void stop() {
    stopping_ = true;
    stop_.signal();
    server_.setRunning(false);
    connections_.stop();
    port_ = 0;
  }

  uint16_t port() const { return port_; }

  std::string serveRequest(std::string_view request) {
    RequestReader reader(limits_.request);
    reader.take(request);
    if (reader.state() == RequestReader::State::kRefused) {
      return refusalAnswer(reader.refusalStatus(), reader.refusalReason());
    }
    // A client that ends its connection before its request is whole gets no answer.
    if (reader.state() != RequestReader::State::kComplete) return {};
    HttpExchange exchange(reader.request());
    serve(exchange);
    return std::move(exchange.answer());
  }

 private:
  // The connections a server may hold within the process's limit of open files.
  static ConnectionLimits connectionLimits() {
    ConnectionLimits limits;
    limits.atOnce = ConnectionLimits::atOnceWithin(openFileLimit());
    limits.perAddress = std::min(limits.perAddress, limits.atOnce);
    limits.request.body = kMaxRequestBody;
    return limits;
  }

  // Answers a request read whole, on a worker thread.
  void serve(HttpExchange& exchange) {
    RequestStream stream(exchange);
    bool closed = false;
    try {
      server_.process_request(stream, exchange.lastRequest(), closed, [](httplib::Request&) {});
    } catch (const std::exception& e) {
      webLog(describeException(e));
      closed = true;
    } catch (...) {
      closed = true;
    }
    if (closed || stream.status() == 401 || stream.status() == 0) exchange.closeAfter();
  }

  // Everything under /api/ needs the token, and comes through a name of this host; the page
  // itself is no secret.
  bool authorize(const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) != 0) return true;
    const std::string host = req.get_header_value("Host");
    if (!answeredHost(host)) {
      answerError(res, 403, "the API answers at the node's address or at localhost, not at " + host);
      return false;
    }
    const std::string given = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (given.rfind(prefix, 0) == 0 && sameToken(token_, given.substr(prefix.size()))) {
      return true;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    answerError(res, 401, "this call needs the node's access token");
    return false;
  }

  // Runs work on the user-interface task's thread and returns its result.
  template <class Work>
  auto onUi(Work work, int timeoutMs = 0) {
    std::optional<decltype(work())> result;
    ui_.calls().call([&] { result.emplace(work()); },
                     timeoutMs > 0 ? timeoutMs : options_.callTimeoutMs);
    return std::move(*result);
  }

  void routePage() {
    auto page = [](const httplib::Request& req, httplib::Response& res) {
      const PageFile* file = findPageFile(req.path);
      if (file == nullptr) {
        res.status = 404;
        return;
      }
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
      res.set_content(file->content.data(), file->content.size(), std::string(file->contentType));
    };
    server_.Get("/", page);
    server_.Get("/app.js", page);
    server_.Get("/style.css", page);
  }

  void get(const char* pattern, std::function<json(const httplib::Request&)> handler) {
    server_.Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
      answer(res, 200, handler(req));
    });
  }

  void post(const char* pattern, std::function<json(const httplib::Request&)> handler) {
    server_.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
      answer(res, 200, handler(req));
    });
  }

  void routeApi() {
    get("/api/status", [this](const httplib::Request&) {
      return onUi([this] { return toJson(requests_.status()); });
    });
    // Lists: the rows are read under the tables' own locks or on the task's thread, and sorted,
    // cut and written out on the worker.
    get("/api/nodes", [this](const httplib::Request& req) {
      const ListWindow window = parseListWindow<NodeRow>(req.params, &revisions_);
      auto rows = requests_.nodes();
      return listJson(rows, window, &revisions_);
    });

    get("/api/searchwords", [this](const httplib::Request&) {
      return json{{"words", onUi([this] { return requests_.searchWords(); })}};
    });
    post("/api/searchwords", [this](const httplib::Request& req) {
      const std::string words = parseWordsRequest(req.body);
      auto [searched, rows] = onUi([&] {
        std::vector<KeyRow> found = keyRows(requests_.search(words));
        return std::pair(requests_.searchWords(), std::move(found));
      });
      json keys = json::array();
      for (const KeyRow& row : rows) keys.push_back(toJson(row));
      return json{{"words", searched}, {"keys", std::move(keys)}};
    });
    post("/api/searchwords/remove", [this](const httplib::Request& req) {
      const std::string words = parseWordsRequest(req.body);
      return onUi([&] {
        requests_.unsearch(words);
        return json{{"words", requests_.searchWords()}};
      });
    });

    get("/api/keys", [this](const httplib::Request& req) { return keys(req); });

    get("/api/downloads", [this](const httplib::Request& req) {
      const ListWindow window = parseListWindow<DownloadRow>(req.params, &revisions_);
      auto rows = requests_.downloads();
      return listJson(rows, window, &revisions_);
    });
    post("/api/downloads", [this](const httplib::Request& req) {
      const DownloadRequest request = parseDownloadRequest(req.body);
      return onUi([&] {
        auto item =
            request.link ? requests_.download(*request.link) : requests_.download(*request.hash);
        return json{{"hash", item->hashText()}, {"name", item->name()}};
      });
    });
    get("/api/link", [this](const httplib::Request& req) {
      const FileHash hash = hashArgument(req.get_param_value("hash"));
      return onUi([&] { return json{{"link", formatShareLink(requests_.link(hash))}}; });
    });
    hashAction("/api/downloads/decode",
               [](Requests& requests, const HashRequest& r) { requests.decode(r.hash); });
    hashAction("/api/downloads/remove",
               [](Requests& requests, const HashRequest& r) { requests.remove(r.hash); });
    // The cache page's delete is the same request.
    for (const char* purge : {"/api/downloads/purge", "/api/cache/delete"}) {
      hashAction(purge,
                 [](Requests& requests, const HashRequest& r) { requests.purge(r.hash, r.force); });
    }

    get("/api/cache", [this](const httplib::Request& req) {
      const ListWindow window = parseListWindow<CacheRow>(req.params, &revisions_);
      const std::string words = wordsParameter(req);
      auto rows = requests_.cache(words);
      return listJson(rows, window, &revisions_, words);
    });
    get("/api/tasks", [this](const httplib::Request& req) {
      const ListWindow window = parseListWindow<TaskRow>(req.params, &revisions_);
      auto rows = requests_.tasks();
      return listJson(rows, window, &revisions_);
    });

    get("/api/settings", [this](const httplib::Request&) {
      return onUi([this] { return settingsJson(requests_.settings()); });
    });
    server_.Post("/api/settings", [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<SettingChange> changes = parseSettingsRequest(req.body);
      keepFoldersInside(changes);
      ApplyOutcome outcome =
          onUi([&] { return requests_.applySettings(changes); }, options_.applyTimeoutMs);
      json body = toJson(outcome);
      if (!outcome.success) {
        std::string reasons;
        for (const SettingMessage& message : outcome.messages) {
          reasons += (reasons.empty() ? "" : " ") + message.text;
        }
        body["error"] = reasons;
      }
      answer(res, outcome.success ? 200 : 400, body);
    });

    server_.Get("/api/events",
                [this](const httplib::Request&, httplib::Response& res) { events(res); });
  }

  // Node lists in: the fetch runs on the worker (it may wait on the network), the nodes are
  // added on the task's thread.
  void routeNodeLists() {
    post("/api/nodes/import", [this](const httplib::Request& req) {
      const std::string source = parseSourceRequest(req.body);
      // A remote caller reads files of the node's folder only.
      const std::string path = nodeListFilePath(source);
      if (!path.empty()) {
        if (auto home = outsideNodeFolder(path)) {
          throw ApiError(403, "from the web, a node list file must lie inside the node's folder " +
                                  home->string());
        }
      }
      const std::string text = fetchNodeListText(source);
      const ImportCount count = onUi([&] { return requests_.addNodeList(text, source); });
      return json{{"new", count.added}, {"known", count.known}, {"unreadable", count.unreadable}};
    });
    // Node lists out: for newcomers, without the token, and only when the user shares them.
    server_.Get("/nodes.txt", [this](const httplib::Request&, httplib::Response& res) {
      if (!ui_.configuration().shareNodes()) {
        res.status = 404;
        return;
      }
      res.set_content(nodeListText(sharedNodes(ui_.environment())), "text/plain; charset=utf-8");
    });
  }

  // The port mapping: asked on the worker, which may wait for the gateway.
  void routeUpnp() {
    get("/api/upnp", [this](const httplib::Request&) {
      const PortMappingState state = requests_.upnp();
      return json{{"wanted", state.wanted},
                  {"mapped", state.mapped},
                  {"port", state.port},
                  {"external", state.externalEndpoint()},
                  {"text", state.text()}};
    });
    post("/api/upnp", [this](const httplib::Request& req) {
      const nlohmann::json request = parseJsonObject(req.body);
      const auto action = request.find("action");
      if (action == request.end() || (*action != "map" && *action != "unmap")) {
        throw BadRequest("the body needs \"action\": \"map\" or \"unmap\"");
      }
      const PortMappingOutcome outcome =
          *action == "map" ? requests_.upnpMap() : requests_.upnpUnmap();
      const PortMappingState state = requests_.upnp();
      return json{{"text", outcomeLine(outcome, state.port)},
                  {"mapped", state.mapped},
                  {"external", state.externalEndpoint()}};
    });
  }

  // The words of a search parameter: one line, as typed.
  static std::string wordsParameter(const httplib::Request& req) {
    std::string words = req.get_param_value("words");
    for (char c : words) {
      if (static_cast<unsigned char>(c) < 0x20)
        throw BadRequest("the words hold control characters");
    }
    return words;
  }

  json keys(const httplib::Request& req) {
    const std::string words = wordsParameter(req);
    const std::string mode = req.has_param("mode") ? req.get_param_value("mode") : "words";
    uint32_t searchMode = UIQSearch::kWords;
    if (mode == "hash") {
      searchMode = UIQSearch::kHash;
    } else if (mode == "trip") {
      searchMode = UIQSearch::kTrip;
    } else if (mode != "words") {
      throw BadRequest("mode must be words, trip or hash");
    }
    const ListWindow window = parseListWindow<KeyRow>(req.params, &revisions_);
    const KeyQuery query = keyQuery(words, searchMode);
    std::vector<KeyRow> rows = onUi([&] { return keyRows(requests_.keys(query)); });
    return listJson(rows, window, &revisions_, mode + "\n" + words);
  }

  using HashAction = void (*)(Requests&, const HashRequest&);
  // A request on the file of one hash, answered with the hash.
  void hashAction(const char* pattern, HashAction action) {
    post(pattern, [this, action](const httplib::Request& req) {
      const HashRequest request = parseHashRequest(req.body);
      return onUi([&] {
        action(requests_, request);
        return json{{"hash", toHex(request.hash)}};
      });
    });
  }

  // The node's folder when the path lies outside it; nothing when it lies inside.
  static std::optional<std::filesystem::path> outsideNodeFolder(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path home = fs::canonical(fs::current_path(), ec);
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    auto [end, rest] = std::mismatch(home.begin(), home.end(), resolved.begin(), resolved.end());
    if (ec || path.empty() || end != home.end()) return home;
    return std::nullopt;
  }

  // A remote caller may move the node's folders around within its own folder only.
  static void keepFoldersInside(const std::vector<SettingChange>& changes) {
    for (const SettingChange& change : changes) {
      const Setting* setting = findSetting(change.name);
      if (setting == nullptr || !setting->folder) continue;
      std::string path;
      for (const std::string& word : change.words) path += (path.empty() ? "" : " ") + word;
      if (auto home = outsideNodeFolder(path)) {
        throw ApiError(403, "from the web, " + change.name +
                                " must be a folder inside the node's folder " + home->string());
      }
    }
  }

  // Server-Sent Events: the latest lines first, then each line as it is posted.
  void events(httplib::Response& res) {
    if (++streams_ > kMaxEventStreams) {
      --streams_;
      throw ApiError(503, "too many event streams are open");
    }
    auto subscription = eventLines().subscribe();
    auto backlog = std::make_shared<std::vector<EventLine>>(eventLines().recent());
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscription, backlog, last = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
          std::vector<EventLine> lines;
          if (!backlog->empty()) {
            lines.swap(*backlog);
          } else {
            // Nothing is waited for on behalf of a reader that takes no more.
            if (!sink.is_writable()) return false;
            pollfd fds[2] = {{subscription->descriptor(), POLLIN, 0}, {stop_.handle(), POLLIN, 0}};
            if (::poll(fds, 2, kEventPingMs) < 0 && errno != EINTR) return false;
            if (stopping_) return false;
            lines = subscription->take();
          }
          std::string chunk;
          for (const EventLine& line : lines) {
            // The backlog and the subscription may both hold a line posted in between.
            if (line.number <= last) continue;
            last = line.number;
            chunk +=
                "id: " + std::to_string(line.number) + "\ndata: " + jsonText(toJson(line)) + "\n\n";
          }
          if (chunk.empty()) chunk = ": ping\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [this](bool) { --streams_; });
  }

  UserInterfaceTask& ui_;
  Requests requests_;
  ListRevisions revisions_;
  const Options& options_;
  const std::string token_;
  const ConnectionLimits limits_;
  WakeEvent stop_;
  HttpServer server_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};
  std::atomic<uint16_t> port_{0};
  // Last: its workers use everything above, and stop before it goes.
  HttpConnections connections_;
};

WebServer::WebServer(std::ostream& announce) : WebServer(announce, Options()) {}

WebServer::WebServer(std::ostream& announce, Options options)
    : announce_(announce), options_(std::move(options)) {}

WebServer::~WebServer() {
  stop();
}

void WebServer::start(UserInterfaceTask& ui) {
  stop();
  const std::string text = ui.configuration().http();
  if (auto problem = httpSettingProblem(text)) throw Exception(*problem);
  const HttpSetting setting = *parseHttpSetting(text);
  if (!setting.enabled) return;
  const std::string token = loadOrMakeAccessToken(options_.tokenFile);
  auto impl = std::make_unique<Impl>(ui, options_, token);
  impl->listen(setting.endpoint);
  // A server on every address is reached here through loopback.
  const std::string host =
      setting.endpoint.address() == 0 ? "127.0.0.1" : setting.endpoint.addressText();
  announce_ << "web page: http://" << host << ":" << impl->port() << "/#token=" << token
            << std::endl;
  postEvent("web server listening on " + host + ":" + std::to_string(impl->port()));
  const uint16_t port = impl->port();
  impl_ = std::move(impl);
  port_ = port;
}

void WebServer::stop() {
  port_ = 0;
  if (!impl_) return;
  impl_->stop();
  impl_.reset();
}

uint16_t WebServer::port() const {
  return port_;
}

std::string WebServer::serveRequest(std::string_view request) {
  if (!impl_) throw Exception("the web server is not started");
  return impl_->serveRequest(request);
}

}  // namespace mivel
