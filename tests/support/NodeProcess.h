#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mivel::test {

// How a process is started beyond its arguments.
struct Launch {
  // The node's folder is named with --dir unless the arguments name one or this is off: a node
  // given no folder runs in the default one, outside the test's.
  bool namesFolder = true;
  // Variables set (a value) or unset (none) in its environment.
  std::map<std::string, std::optional<std::string>> environment;
};

// A mivel-node process for process-level tests: runs in its own folder, takes console
// commands on a pipe, and writes its console output to "console.out" in that folder.
class NodeProcess {
 public:
  NodeProcess(const std::string& binary, const std::filesystem::path& folder,
              std::vector<std::string> args = {}, const Launch& launch = {})
      : folder_(folder) {
    const std::string name = std::filesystem::path(binary).filename();
    const bool node = name == "mivel-node" || name == "mivel";
    if (node && launch.namesFolder &&
        std::find(args.begin(), args.end(), "--dir") == args.end()) {
      args.insert(args.begin(), {"--dir", folder.string()});
    }
    std::filesystem::create_directories(folder);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    std::string outPath = (folder / "console.out").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(pipeFds[0], STDIN_FILENO);
      close(pipeFds[0]);
      close(pipeFds[1]);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      if (chdir(folder.c_str()) != 0) _exit(127);
      for (const auto& [variable, value] : launch.environment) {
        if (value) {
          setenv(variable.c_str(), value->c_str(), 1);
        } else {
          unsetenv(variable.c_str());
        }
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(pipeFds[0]);
    input_ = pipeFds[1];
  }

  ~NodeProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  void send(const std::string& line) {
    std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to node failed");
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Ends the node's standard input, as a service manager starts it.
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // Waits for the process to end; returns its exit status, or -1 on time-out.
  int waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::string output() const { return readText(folder_ / "console.out"); }
  const std::filesystem::path& folder() const { return folder_; }

  // Sends a command and waits until the console output grows by a line matching `done`.
  bool ask(const std::string& command, const std::function<bool(const std::string&)>& done,
           std::chrono::milliseconds timeout, std::string* answer = nullptr) {
    size_t before = output().size();
    send(command);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = output();
      if (out.size() > before && done(out.substr(before))) {
        if (answer) *answer = out.substr(before);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool exited_ = false;
};

// Whether a console answer holds the count line that ends a listing ("1 key", "3 keys").
inline bool listed(const std::string& out, const std::string& one, const std::string& many) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string::npos) continue;
    if (line.find_first_not_of("0123456789") != blank) continue;
    const std::string what = line.substr(blank + 1);
    if (what == one || what == many) return true;
  }
  return false;
}

// The columns of a listing's row that starts with the hash, or none.
inline std::vector<std::string> rowOf(const std::string& listing, const std::string& hash) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(hash + "\t", 0) != 0) continue;
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
    return columns;
  }
  return {};
}

// The mesh links a node's `nodes` command lists: type ("UP" or "DOWN") to the address.
inline std::multimap<std::string, std::string> meshLinksOf(NodeProcess& node) {
  using namespace std::chrono_literals;
  std::string answer;
  std::multimap<std::string, std::string> links;
  bool done = node.ask(
      "nodes", [](const std::string& out) { return out.find(" waiting\n") != std::string::npos; },
      10s, &answer);
  if (!done) return links;
  std::istringstream lines(answer);
  std::string line;
  while (std::getline(lines, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    size_t next = line.find('\t', tab + 1);
    std::string type = line.substr(0, tab);
    if (type == "UP" || type == "DOWN") links.emplace(type, line.substr(tab + 1, next - tab - 1));
  }
  return links;
}

}  // namespace mivel::test
