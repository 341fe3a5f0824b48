// Search reach on a loopback mesh: starts N mivel-node processes, lets them link up, shares files
// on nodes 2, 3 and 4 links away from a searcher, and times `search WORD` to the first key found.
// Also prints what a search word costs the mesh in commands.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Hex.h"
#include "platform/InternetAddress.h"
#include "platform/Md5.h"
#include "protocol/NyNodeAddress.h"
#include "support/FreePort.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::NodeProcess;

struct Options {
  std::string binary = MIVEL_NODE_BINARY;
  int nodes = 20;
  int trials = 8;        // per distance
  int parallel = 4;      // trials running at once, on nodes of their own
  int timeout = 60;      // seconds a search may take before it counts as not found
  int settle = 30;       // seconds the mesh gets before anything is measured
  int costWords = 5;     // searchers of the cost measurement
  int costSeconds = 30;  // length of the cost measurement, and of its baseline
  int queryLinks = 1;    // the nodes' setting of that name
  unsigned seed = 1;
};

void usage() {
  std::cout << "usage: reach_bench [--nodes N] [--trials T] [--parallel P] [--timeout S]\n"
               "                   [--settle S] [--cost-words W] [--cost-seconds S] [--seed X]\n"
               "                   [--query-links K] [--node PATH]\n"
               "  --nodes N        mesh size (default 20)\n"
               "  --trials T       searches per distance (default 8)\n"
               "  --parallel P     searches running at once (default 4)\n"
               "  --timeout S      a search not answered after S seconds is not found (default 60)\n"
               "  --settle S       seconds the mesh gets to link up first (default 30)\n"
               "  --cost-words W   search words of the cost measurement (default 5)\n"
               "  --cost-seconds S length of the cost measurement and its baseline (default 30)\n"
               "  --seed X         seed of the benchmark's own choices (default 1)\n"
               "  --query-links K  the nodes' querylinks setting (default 1)\n"
               "  --node PATH      the mivel-node to run (default: the one built with this)\n";
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  const std::map<std::string, int Options::*> numbers = {
      {"--nodes", &Options::nodes},           {"--trials", &Options::trials},
      {"--parallel", &Options::parallel},     {"--timeout", &Options::timeout},
      {"--settle", &Options::settle},         {"--cost-words", &Options::costWords},
      {"--cost-seconds", &Options::costSeconds}, {"--query-links", &Options::queryLinks}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every flag takes exactly one value, so a flag in last place with nothing after it makes the
    // whole command line invalid, and main prints the usage and exits with 2.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (auto number = numbers.find(arg); number != numbers.end()) {
      // Any numeric flag takes its value through this member-pointer map, and std::atoi gives 0
      // for text that is not a number, so the value is raised to 1: "--trials abc" and "--trials
      // 0" both give 1 trial.
      options.*(number->second) = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--seed") {
      options.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--node") {
      options.binary = value;
    } else {
      return std::nullopt;
    }
  }
  // Distance 4 needs a chain of at least five nodes, so a smaller mesh is raised to five whatever
  // --nodes said.
  if (options.nodes < 5) options.nodes = 5;
  return options;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// True as soon as the marker occurs anywhere in the output gathered so far, which is enough to
// tell that a `traffic` answer has reached its closing " commands" line.
bool endsWithLine(const std::string& out, const std::string& marker) {
  return out.find(marker) != std::string::npos;
}

// The last number before `suffix` in the text ("12 keys"), or after `prefix` ("keys: 12").
std::optional<uint64_t> numberBefore(const std::string& text, const std::string& suffix) {
  const size_t at = text.rfind(suffix);
  if (at == std::string::npos) return std::nullopt;
  // Walks back from the last occurrence of the suffix over the digits in front of it: in "3
  // keys\n12 keys\n" with suffix " keys\n" it stops two characters back and reads 12.
  size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  // No digit directly before the suffix gives no number rather than zero.
  if (start == at) return std::nullopt;
  return std::stoull(text.substr(start, at - start));
}

std::optional<uint64_t> numberAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  // Unlike numberBefore, this finds the first occurrence, and text after the prefix that does not
  // start with a digit reads as 0, not as no number: "keys: 12" gives 12.
  return std::strtoull(text.c_str() + at + prefix.size(), nullptr, 10);
}

// Owns the temporary folder, the reserved ports and one running node process per index, and the
// index of a node is the same in ports_, nodes_ and every graph built from links().
class Mesh {
 public:
  Mesh(const Options& options, std::mt19937& random) : options_(options) {
    // All ports are reserved before any node starts, so each node's Noderef.txt can already name
    // the ports of the nodes started before it.
    ports_ = test::freePorts(static_cast<size_t>(options.nodes));
    NyNodeAddress converter;
    for (int i = 0; i < options.nodes; ++i) {
      const auto folder = dir_ / ("n" + std::to_string(i));
      std::filesystem::create_directories(folder);
      // A settings file is written only when the querylinks setting differs from the default, so a
      // default run leaves every node with the settings it makes itself.
      if (options.queryLinks != Configuration::kDefaultQueryLinks) {
        Configuration settings;
        settings.setQueryLinks(options.queryLinks);
        saveSettings(settings, (folder / "mivel.stt").string());
      }
      {
        // Each node is introduced to one or three of the nodes started before it.
        std::ofstream list(folder / "Noderef.txt");
        std::vector<int> earlier(static_cast<size_t>(i));
        for (int j = 0; j < i; ++j) earlier[static_cast<size_t>(j)] = j;
        std::shuffle(earlier.begin(), earlier.end(), random);
        // The seed count is 1 or 3, but never more than the earlier nodes: node 0 gets an empty
        // list, node 1 always gets node 0, and node 2 gets one or both of nodes 0 and 1.
        const size_t seeds = std::min<size_t>(earlier.size(), random() % 2 == 0 ? 1 : 3);
        for (size_t s = 0; s < seeds; ++s) {
          list << converter.encode(InternetAddress(test::kLoopback, ports_[earlier[s]])) << "\n";
        }
      }
      nodes_.push_back(std::make_unique<NodeProcess>(
          options.binary, folder,
          std::vector<std::string>{"--address", "127.0.0.1", "--port",
                                   std::to_string(ports_[static_cast<size_t>(i)])}));
      // The first full line of the answer to `self` is taken as the sign that the node is up;
      // without one within 30 s the construction fails with the node's output in the message.
      if (!nodes_.back()->ask(
              "self", [](const std::string& out) { return out.find('\n') != std::string::npos; },
              30s)) {
        throw std::runtime_error("node " + std::to_string(i) +
                                 " did not start: " + nodes_.back()->output());
      }
    }
  }

  ~Mesh() {
    // Every node is sent quit before any is waited on, so the nodes can shut down together rather
    // than one after another.
    for (auto& node : nodes_) node->send("quit");
    for (auto& node : nodes_) node->waitExit(30s);
  }

  int size() const { return static_cast<int>(nodes_.size()); }
  NodeProcess& node(int i) { return *nodes_[static_cast<size_t>(i)]; }

  // Every node's mesh links, as a graph of node indexes; links are counted from both ends.
  std::vector<std::set<int>> links() {
    std::map<std::string, int> byAddress;
    for (int i = 0; i < size(); ++i) {
      // Keys are spelled the way meshLinksOf reports the far end of a link; a link to an address
      // outside the mesh, or back to the node itself, is skipped below.
      byAddress["127.0.0.1:" + std::to_string(ports_[static_cast<size_t>(i)])] = i;
    }
    std::vector<std::set<int>> graph(static_cast<size_t>(size()));
    for (int i = 0; i < size(); ++i) {
      for (const auto& [type, to] : test::meshLinksOf(node(i))) {
        auto it = byAddress.find(to);
        if (it == byAddress.end() || it->second == i) continue;
        graph[static_cast<size_t>(i)].insert(it->second);
        // Each link goes into both ends' sets, so the graph is symmetric even when only one of the
        // two nodes reports the link.
        graph[static_cast<size_t>(it->second)].insert(i);
      }
    }
    return graph;
  }

  // The commands of the search traffic (diffusion requests, conditional ones, queries) that
  // every node has sent so far.
  uint64_t searchTraffic() {
    std::vector<std::future<uint64_t>> counts;
    for (int i = 0; i < size(); ++i) {
      // One asynchronous ask per node, so a round of counts takes about as long as the slowest
      // node, not the sum of all of them.
      counts.push_back(std::async(std::launch::async, [this, i] {
        std::string answer;
        if (!node(i).ask(
                "traffic", [](const std::string& out) { return endsWithLine(out, " commands\n"); },
                10s, &answer)) {
          // A node that does not answer within 10 s adds 0 to the total.
          return uint64_t{0};
        }
        uint64_t sum = 0;
        std::istringstream lines(answer);
        std::string line;
        while (std::getline(lines, line)) {
          int code = -1;
          unsigned long long count = 0;
          // Each line of the answer is read as a code, a tab and a count, and only the three codes
          // of the search traffic are added up.
          if (std::sscanf(line.c_str(), "%d\t%llu", &code, &count) == 2 &&
              (code == 10 || code == 12 || code == 13)) {
            sum += count;
          }
        }
        return sum;
      }));
    }
    uint64_t total = 0;
    for (auto& c : counts) total += c.get();
    return total;
  }

 private:
  // A reference, so the Options must outlive the Mesh; in run they do.
  const Options& options_;
  // Declared before nodes_, so the node processes are destroyed before the folder that holds their
  // files.
  test::TempDir dir_;
  std::vector<uint16_t> ports_;
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

// Breadth-first search over the link graph: the result holds the number of links from `from` to
// each node, and -1 for a node that cannot be reached.
std::vector<int> distancesFrom(const std::vector<std::set<int>>& graph, int from) {
  std::vector<int> distance(graph.size(), -1);
  std::queue<int> open;
  distance[static_cast<size_t>(from)] = 0;
  open.push(from);
  while (!open.empty()) {
    int at = open.front();
    open.pop();
    for (int next : graph[static_cast<size_t>(at)]) {
      if (distance[static_cast<size_t>(next)] >= 0) continue;
      distance[static_cast<size_t>(next)] = distance[static_cast<size_t>(at)] + 1;
      open.push(next);
    }
  }
  return distance;
}

// Waits for the links to stop changing (and to join every node), at most `limit`.
std::vector<std::set<int>> settledLinks(Mesh& mesh, std::chrono::seconds limit) {
  auto graph = mesh.links();
  const auto deadline = Clock::now() + limit;
  // Polls every 5 s and stops once two polls in a row give the same graph and node 0 reaches every
  // node; at the deadline the last graph read is returned as it stands.
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(5s);
    auto again = mesh.links();
    const auto reach = distancesFrom(again, 0);
    const bool joined = std::none_of(reach.begin(), reach.end(), [](int d) { return d < 0; });
    if (again == graph && joined) break;
    graph = std::move(again);
  }
  return graph;
}

// The keys of the node itself in its key table: `status` counts every key, `keys .` every key
// of another node (all the files shared here have a dot in their names).
std::optional<uint64_t> ownKeys(NodeProcess& node) {
  std::string status, others;
  if (!node.ask(
          "status", [](const std::string& out) { return out.find('\n') != std::string::npos; },
          10s, &status) ||
      !node.ask(
          "keys .", [](const std::string& out) { return test::listed(out, "key", "keys"); }, 10s,
          &others)) {
    return std::nullopt;
  }
  // Worked example: "keys: 40" from status and "35 keys" from `keys .` give 5 own keys.
  auto all = numberAfter(status, "keys: ");
  auto notOwn = numberBefore(others, " keys\n");
  // A lone key is printed in the singular, "1 key".
  if (!notOwn) notOwn = numberBefore(others, " key\n");
  // Fewer keys overall than keys of other nodes can only come from counts that changed between the
  // two asks, so the reading is discarded.
  if (!all || !notOwn || *all < *notOwn) return std::nullopt;
  return *all - *notOwn;
}

struct Trial {
  int distance;
  int searcher;
  int holder;
  std::string word;
  // Seconds from the file placed in the upload folder to its key in the holder's key table.
  std::optional<double> known;
  // Seconds from `search WORD` to the first key of the file at the searcher.
  std::optional<double> hit;
};

// Shares a fresh file on the holder, waits until the holder's key table holds it, then searches
// for its word from the searcher and polls the searcher's keys until the file's hash shows up;
// `known` or `hit` stays empty on a time-out.
void runTrial(Mesh& mesh, Trial& trial, const Options& options) {
  NodeProcess& holder = mesh.node(trial.holder);
  NodeProcess& searcher = mesh.node(trial.searcher);
  const std::string name = trial.word + ".dat";
  std::string content = "reach benchmark file " + trial.word + "\n";
  // Pads the file to 3000 bytes with a letter picked by the length of the word, so that the
  // content, and with it the hash, depend on the word: a word of 9 letters pads with 'j'.
  content.resize(3000, static_cast<char>('a' + trial.word.size() % 26));
  // The searcher's key list is matched against this hex MD5 of the content, not against the file
  // name.
  const std::string hash = toHex(md5(std::string_view(content)));

  // An unreadable count counts as 0 own keys.
  const uint64_t before = ownKeys(holder).value_or(0);
  {
    // Written beside the folder and moved in whole, so that no half-written file is shared.
    const auto staging = holder.folder() / name;
    std::ofstream(staging, std::ios::binary) << content;
    std::filesystem::rename(staging, holder.folder() / "up" / name);
  }
  const auto placed = Clock::now();
  const auto knownBy = placed + 150s;
  int confirmations = 0;
  while (Clock::now() < knownBy && confirmations < 2) {
    auto own = ownKeys(holder);
    // Two readings in a row must show more own keys than before the file was shared; a failed or
    // lower reading starts the count again, and only then is there a pause, so the confirming
    // reading follows right after the first.
    confirmations = own && *own > before ? confirmations + 1 : 0;
    if (confirmations == 0) std::this_thread::sleep_for(100ms);
  }
  // A file its holder never took in leaves the trial without `known`, and run does not count such
  // a trial toward its distance.
  if (confirmations < 2) return;
  trial.known = seconds(Clock::now() - placed);

  const auto started = Clock::now();
  // The answer of `search` is only waited for and not read; the loop below does the timing by
  // polling `keys WORD` every 50 ms.
  searcher.ask(
      "search " + trial.word, [](const std::string& out) { return test::listed(out, "key", "keys"); },
      10s);
  const auto deadline = started + std::chrono::seconds(options.timeout);
  while (Clock::now() < deadline) {
    std::string answer;
    searcher.ask(
        "keys " + trial.word, [](const std::string& out) { return test::listed(out, "key", "keys"); },
        10s, &answer);
    if (answer.find(hash) != std::string::npos) {
      trial.hit = seconds(Clock::now() - started);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The word's search is ended, hit or not, so that it does not go on into later rounds.
  searcher.ask(
      "unsearch " + trial.word,
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, 10s);
}

// Fixed-point text with `digits` decimals: fixed(2.36) gives "2.4".
std::string fixed(double value, int digits = 1) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(digits);
  out << value;
  return out.str();
}

std::string loadAverage() {
  // Linux only: the first three fields are the 1, 5 and 15 minute load averages, and they come out
  // as empty strings when the file cannot be read.
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Median of the times, a search not found counting as longer than any.
std::string median(std::vector<std::optional<double>> times) {
  if (times.empty()) return "-";
  // Sorts every "not found" after all times, so they fill the upper half first: {4, 5, 2, not
  // found} sorts to {2, 4, 5, not found} and gives (4 + 5) / 2 = 4.5.
  std::sort(times.begin(), times.end(), [](const auto& a, const auto& b) {
    if (!a) return false;
    if (!b) return true;
    return *a < *b;
  });
  const size_t n = times.size();
  auto at = [&](size_t i) { return times[i]; };
  if (n % 2 == 1) return at(n / 2) ? fixed(*at(n / 2)) : "not found";
  // With an even count, one "not found" among the two middle entries makes the median "not found":
  // {1, 3, not found, not found} gives "not found".
  if (!at(n / 2 - 1) || !at(n / 2)) return "not found";
  return fixed((*at(n / 2 - 1) + *at(n / 2)) / 2);
}

// First samples the mesh's search traffic over a window with no searches to get a baseline rate,
// then starts one never-held word on each of up to costWords distinct random nodes and samples
// again after 2 s and at the end of an equal window.
void measureCost(Mesh& mesh, const Options& options, std::mt19937& random) {
  const auto window = std::chrono::seconds(options.costSeconds);
  const uint64_t baseStart = mesh.searchTraffic();
  std::this_thread::sleep_for(window);
  const uint64_t baseEnd = mesh.searchTraffic();
  // Baseline in commands per second over the whole mesh.
  const double baseline = static_cast<double>(baseEnd - baseStart) / options.costSeconds;

  std::vector<int> searchers(static_cast<size_t>(mesh.size()));
  for (int i = 0; i < mesh.size(); ++i) searchers[static_cast<size_t>(i)] = i;
  std::shuffle(searchers.begin(), searchers.end(), random);
  searchers.resize(static_cast<size_t>(std::min(options.costWords, mesh.size())));
  const double words = static_cast<double>(searchers.size());

  std::vector<std::string> costWords;
  for (size_t i = 0; i < searchers.size(); ++i) {
    // Held nowhere: every beat of the word goes on for the whole window.
    costWords.push_back("costword" + std::to_string(i) + "x" + std::to_string(random() % 100000));
  }
  const uint64_t start = mesh.searchTraffic();
  // Sent without waiting for an answer, so all the words start within a moment of the `start`
  // sample.
  for (size_t i = 0; i < searchers.size(); ++i) mesh.node(searchers[i]).send("search " + costWords[i]);
  std::this_thread::sleep_for(2s);
  const uint64_t early = mesh.searchTraffic();
  std::this_thread::sleep_for(window - 2s);
  const uint64_t end = mesh.searchTraffic();
  for (size_t i = 0; i < searchers.size(); ++i) {
    mesh.node(searchers[i]).send("unsearch " + costWords[i]);
  }
  auto extra = [&](uint64_t from, uint64_t to, double span) {
    // Traffic above the baseline for the span, per word: 120 commands in 2 s over a baseline of 10
    // commands/s with 5 words gives (120 - 20) / 5 = 20 commands per word.
    return (static_cast<double>(to - from) - baseline * span) / words;
  };
  std::cout << "cost of a search word (" << searchers.size() << " words, " << options.costSeconds
            << " s; mesh without searches: " << fixed(baseline) << " commands/s):\n"
            << "  first 2 s:        " << fixed(extra(start, early, 2)) << " commands\n"
            << "  afterwards:       " << fixed(extra(early, end, options.costSeconds - 2.0) /
                                               (options.costSeconds - 2.0),
                                           2)
            << " commands/s\n"
            << "  whole window:     " << fixed(extra(start, end, options.costSeconds) /
                                               options.costSeconds,
                                           2)
            << " commands/s\n";
}

// Builds and settles the mesh, measures the cost of a search word, then runs rounds of parallel
// trials until each wanted distance has its quota of trials whose file was known, or no longer
// finds pairs, and prints a table per distance.
int run(const Options& options) {
  std::mt19937 random(options.seed);
  std::cout << "reach_bench: " << options.nodes << " nodes, " << options.trials
            << " searches per distance, time-out " << options.timeout << " s, query links "
            << options.queryLinks << "\n"
            << "node: " << options.binary << "\n"
            << "load average at start: " << loadAverage() << std::endl;
  Mesh mesh(options, random);
  // The mesh first gets the settle time, then up to 60 s more for its links to stop changing.
  std::this_thread::sleep_for(std::chrono::seconds(options.settle));
  auto graph = settledLinks(mesh, 60s);
  size_t linkCount = 0;
  for (const auto& next : graph) linkCount += next.size();
  // Every link sits in the sets of both its ends, so the sum is halved.
  std::cout << "mesh: " << linkCount / 2 << " links after settling" << std::endl;

  measureCost(mesh, options, random);

  const std::vector<int> wanted = {2, 3, 4};
  std::map<int, std::vector<Trial>> done;
  std::map<int, int> misses;
  int serial = 0;
  while (true) {
    // The graph and all distances are read again each round, because links can change while trials
    // run.
    graph = mesh.links();
    std::vector<std::vector<int>> distance;
    for (int i = 0; i < mesh.size(); ++i) distance.push_back(distancesFrom(graph, i));
    std::set<int> busy;
    std::vector<Trial> round;
    // Up to `parallel` passes, each planning at most one trial per distance, so the distances take
    // turns in a round rather than the first one filling it.
    for (int pass = 0; pass < options.parallel; ++pass) {
      for (int d : wanted) {
        const int planned = static_cast<int>(std::count_if(
            round.begin(), round.end(), [d](const Trial& t) { return t.distance == d; }));
        // The quota counts both finished trials and trials already planned in this round.
        if (static_cast<int>(done[d].size()) + planned >= options.trials) continue;
        if (static_cast<int>(round.size()) >= options.parallel) break;
        std::vector<std::pair<int, int>> pairs;
        for (int s = 0; s < mesh.size(); ++s) {
          for (int h = 0; h < mesh.size(); ++h) {
            if (distance[static_cast<size_t>(s)][static_cast<size_t>(h)] == d && !busy.count(s) &&
                !busy.count(h)) {
              pairs.emplace_back(s, h);
            }
          }
        }
        if (pairs.empty()) continue;
        auto [s, h] = pairs[random() % pairs.size()];
        busy.insert(s);
        busy.insert(h);
        // A running serial plus a random number keeps every trial's word, and so its file name and
        // hash, apart from all the others.
        round.push_back(Trial{d, s, h,
                              "reach" + std::to_string(++serial) + "w" +
                                  std::to_string(random() % 1000000),
                              std::nullopt, std::nullopt});
      }
    }
    if (round.empty()) {
      // No pair at a wanted distance left in this mesh (or every quota met).
      bool open = false;
      for (int d : wanted) {
        // A distance short of its quota keeps the loop waiting 5 s and trying again on its first
        // two empty rounds; from its third empty round on it no longer does, and the loop ends
        // once no distance does.
        if (static_cast<int>(done[d].size()) < options.trials && ++misses[d] < 3) open = true;
      }
      if (!open) break;
      std::this_thread::sleep_for(5s);
      continue;
    }
    std::vector<std::thread> threads;
    for (Trial& trial : round) {
      // One thread per trial of the round, and the round ends only when all of them have joined.
      threads.emplace_back([&mesh, &trial, &options] { runTrial(mesh, trial, options); });
    }
    for (auto& t : threads) t.join();
    for (Trial& trial : round) {
      std::cout << "  " << trial.distance << " links: node " << trial.searcher << " finds node "
                << trial.holder << "'s file "
                << (trial.hit ? "after " + fixed(*trial.hit) + " s" : std::string("not at all"))
                << (trial.known ? " (known to its holder " + fixed(*trial.known) + " s after sharing)"
                                : std::string(" (never known to its holder)"))
                << std::endl;
      // Only trials whose file reached its holder count toward the quota; the others are printed
      // and made up in later rounds.
      if (trial.known) done[trial.distance].push_back(trial);
    }
  }

  std::cout << "\ntime from `search WORD` to the first key\n"
            << "links  searches  median s   within 6 s  not found\n";
  std::vector<std::optional<double>> known;
  for (int d : wanted) {
    std::vector<std::optional<double>> hits;
    int quick = 0;
    for (const Trial& t : done[d]) {
      hits.push_back(t.hit);
      known.push_back(t.known);
      // Hits within 6 s are counted apart from the median.
      if (t.hit && *t.hit <= 6.0) ++quick;
    }
    const auto missed = std::count(hits.begin(), hits.end(), std::nullopt);
    std::printf("%-6d %-9zu %-10s %2d/%-8zu %ld\n", d, hits.size(), median(hits).c_str(), quick,
                hits.size(), static_cast<long>(missed));
    std::fflush(stdout);
  }
  std::cout << "a shared file's key in its holder's key table after: median " << median(known)
            << " s\n"
            << "load average at end: " << loadAverage() << std::endl;
  return 0;
}

}  // namespace
}  // namespace mivel

int main(int argc, char** argv) {
  auto options = mivel::parseOptions(argc, argv);
  if (!options) {
    mivel::usage();
    return 2;
  }
  try {
    // A node that fails to start throws out of run; the error is printed and the exit code is 1,
    // against 2 for a bad command line.
    return mivel::run(*options);
  } catch (const std::exception& e) {
    std::cerr << "reach_bench: " << e.what() << "\n";
    return 1;
  }
}
