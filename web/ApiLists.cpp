#include "web/ApiLists.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <tuple>

#include "web/ApiRequests.h"

namespace mivel {

namespace {

using nlohmann::json;

// A count given as decimal digits, no larger than the bound.
size_t countParameter(const std::multimap<std::string, std::string>& params, const char* name,
                      size_t fallback, size_t bound) {
  const auto it = params.find(name);
  if (it == params.end()) return fallback;
  const std::string& text = it->second;
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      error != std::errc() || end != text.data() + text.size() || value > bound) {
    throw BadRequest(std::string(name) + " must be a number from 0 to " + std::to_string(bound) +
                     ", not \"" + text.substr(0, 40) + "\"");
  }
  return value;
}

template <class Row>
using Compare = int (*)(const Row&, const Row&);

template <class Row>
struct Column {
  std::string_view name;
  Compare<Row> compare;
};

template <class Value>
int threeWay(const Value& a, const Value& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

template <class Row, auto Member>
int by(const Row& a, const Row& b) {
  return threeWay(a.*Member, b.*Member);
}

// Sorts by the named column (ties keep the list's order, either way), then cuts the window.
template <class Row, size_t N>
json window(std::vector<Row>& rows, const ListWindow& window, const char* name,
            const Column<Row> (&columns)[N]) {
  if (!window.sort.empty()) {
    const auto column = std::find_if(std::begin(columns), std::end(columns),
                                     [&](const Column<Row>& c) { return c.name == window.sort; });
    if (column == std::end(columns)) {
      std::string known;
      for (const Column<Row>& c : columns) known += (known.empty() ? "" : ", ") + std::string(c.name);
      throw BadRequest("sort must name a column of " + std::string(name) + " (" + known +
                       "), not \"" + window.sort.substr(0, 40) + "\"");
    }
    const Compare<Row> compare = column->compare;
    const bool descending = window.descending;
    std::stable_sort(rows.begin(), rows.end(), [compare, descending](const Row& a, const Row& b) {
      const int order = compare(a, b);
      return descending ? order > 0 : order < 0;
    });
  } else if (window.descending) {
    std::reverse(rows.begin(), rows.end());
  }
  json page = json::array();
  const size_t first = std::min(window.offset, rows.size());
  const size_t last = first + std::min(window.limit, rows.size() - first);
  for (size_t i = first; i < last; ++i) page.push_back(toJson(rows[i]));
  return json{{"total", rows.size()},
              {"offset", window.offset},
              {"limit", window.limit},
              {name, std::move(page)}};
}

}  // namespace

ListWindow parseListWindow(const std::multimap<std::string, std::string>& params) {
  ListWindow window;
  if (const auto it = params.find("sort"); it != params.end()) window.sort = it->second;
  if (const auto it = params.find("order"); it != params.end()) {
    if (it->second != "asc" && it->second != "desc") {
      throw BadRequest("order must be asc or desc, not \"" + it->second.substr(0, 40) + "\"");
    }
    window.descending = it->second == "desc";
  }
  // An offset past the end is a list that shrank meanwhile: it answers no rows, not an error.
  window.offset = countParameter(params, "offset", 0, 1u << 30);
  window.limit = countParameter(params, "limit", kDefaultListRows, kMaxListRows);
  return window;
}

json listJson(std::vector<KeyRow>& rows, const ListWindow& w) {
  static const Column<KeyRow> columns[] = {
      {"name", by<KeyRow, &KeyRow::name>},
      {"size", by<KeyRow, &KeyRow::size>},
      {"popularity", by<KeyRow, &KeyRow::popularity>},
      {"type", by<KeyRow, &KeyRow::type>},
      {"hash", by<KeyRow, &KeyRow::hashText>},
      {"refBlock", by<KeyRow, &KeyRow::refBlock>},
      {"trip", by<KeyRow, &KeyRow::trip>},
  };
  json out = window(rows, w, "keys", columns);
  // The count of keys found, as it always was.
  out["count"] = rows.size();
  return out;
}

json listJson(std::vector<DownloadRow>& rows, const ListWindow& w) {
  static const Column<DownloadRow> columns[] = {
      {"name", by<DownloadRow, &DownloadRow::name>},
      {"size", by<DownloadRow, &DownloadRow::size>},
      {"sources", by<DownloadRow, &DownloadRow::sources>},
      {"state", by<DownloadRow, &DownloadRow::state>},
      {"percent", by<DownloadRow, &DownloadRow::percent>},
      {"receivedBlocks", by<DownloadRow, &DownloadRow::receivedBlocks>},
      {"rate", by<DownloadRow, &DownloadRow::rate>},
      {"secondsLeft", by<DownloadRow, &DownloadRow::secondsLeft>},
      {"hash", by<DownloadRow, &DownloadRow::hashText>},
  };
  return window(rows, w, "downloads", columns);
}

json listJson(std::vector<CacheRow>& rows, const ListWindow& w) {
  static const Column<CacheRow> columns[] = {
      {"name", by<CacheRow, &CacheRow::name>},
      {"size", by<CacheRow, &CacheRow::size>},
      {"percent", by<CacheRow, &CacheRow::percent>},
      {"referredBlocks", by<CacheRow, &CacheRow::referredBlocks>},
      {"hash", by<CacheRow, &CacheRow::hashText>},
  };
  return window(rows, w, "cache", columns);
}

json listJson(std::vector<TaskRow>& rows, const ListWindow& w) {
  static const Column<TaskRow> columns[] = {
      {"type", by<TaskRow, &TaskRow::type>},
      {"target", by<TaskRow, &TaskRow::target>},
      {"percent", by<TaskRow, &TaskRow::percent>},
      {"rate", by<TaskRow, &TaskRow::rate>},
  };
  return window(rows, w, "tasks", columns);
}

json listJson(std::vector<NodeRow>& rows, const ListWindow& w) {
  static const Column<NodeRow> columns[] = {
      {"type", by<NodeRow, &NodeRow::type>},
      {"address",
       [](const NodeRow& a, const NodeRow& b) {
         return threeWay(std::tuple(a.address.address(), a.address.port()),
                         std::tuple(b.address.address(), b.address.port()));
       }},
      {"score", by<NodeRow, &NodeRow::score>},
      {"speed", by<NodeRow, &NodeRow::speed>},
      {"rate", by<NodeRow, &NodeRow::rate>},
      {"age", by<NodeRow, &NodeRow::age>},
  };
  return window(rows, w, "nodes", columns);
}

}  // namespace mivel
