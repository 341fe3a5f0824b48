/*
 * Sorts, pages and tracks changes to the API's list answers. parseListWindow reads query
 * parameters into a ListWindow; its typed overload also checks the sort column and the since token
 * before any rows are read. Each listJson calls window, which sorts by a column from the List
 * table of that row type and cuts offset and limit. When a since token and a ListRevisions are
 * given, window also keys and digests every row, so that unchanged rows shrink to bare ids.
 * ListRevisions keeps, under a mutex, a most-recently-used list of views; tokens pair a random
 * per-run epoch with a revision.
 */
#include "web/ApiLists.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "web/ApiRequests.h"

namespace mivel {

namespace {

using nlohmann::json;

// A count given as decimal digits, no larger than the bound.
size_t countParameter(const std::multimap<std::string, std::string>& params, const char* name,
                      size_t fallback, size_t bound) {
  const auto it = params.find(name);
  // A missing parameter yields the fallback as it is, without any check against the bound.
  if (it == params.end()) return fallback;
  const std::string& text = it->second;
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars alone would take a prefix, so the digit check rejects empty text, signs and spaces.
  // The end check rejects trailing characters, and the error check catches size_t overflow. For
  // example, "12x" stops at 'x' and throws; the echoed text is cut to 40 characters.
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
  // Only operator< is used, so enums, tuples and optionals compare too; an empty optional sorts
  // before any value.
  return a < b ? -1 : b < a ? 1 : 0;
}

template <class Row, auto Member>
int by(const Row& a, const Row& b) {
  // The member pointer is a template argument, so each column's comparison is a plain function
  // that fits Compare.
  return threeWay(a.*Member, b.*Member);
}

// Each list's name in its answers and the columns it sorts by.
template <class Row>
struct List;

template <>
struct List<KeyRow> {
  static constexpr const char* name = "keys";
  // Column names are matched exactly, and case-sensitively, against the sort parameter.
  static inline const Column<KeyRow> columns[] = {
      {"name", by<KeyRow, &KeyRow::name>},
      {"size", by<KeyRow, &KeyRow::size>},
      {"popularity", by<KeyRow, &KeyRow::popularity>},
      {"type", by<KeyRow, &KeyRow::type>},
      {"hash", by<KeyRow, &KeyRow::hashText>},
      {"refBlock", by<KeyRow, &KeyRow::refBlock>},
      {"trip", by<KeyRow, &KeyRow::trip>},
  };
};

template <>
struct List<DownloadRow> {
  static constexpr const char* name = "downloads";
  static inline const Column<DownloadRow> columns[] = {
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
};

template <>
struct List<CacheRow> {
  static constexpr const char* name = "cache";
  static inline const Column<CacheRow> columns[] = {
      {"name", by<CacheRow, &CacheRow::name>},
      {"size", by<CacheRow, &CacheRow::size>},
      {"percent", by<CacheRow, &CacheRow::percent>},
      {"referredBlocks", by<CacheRow, &CacheRow::referredBlocks>},
      {"hash", by<CacheRow, &CacheRow::hashText>},
  };
};

template <>
struct List<TaskRow> {
  static constexpr const char* name = "tasks";
  static inline const Column<TaskRow> columns[] = {
      {"type", by<TaskRow, &TaskRow::type>},
      {"target", by<TaskRow, &TaskRow::target>},
      {"percent", by<TaskRow, &TaskRow::percent>},
      {"rate", by<TaskRow, &TaskRow::rate>},
  };
};

template <>
struct List<NodeRow> {
  static constexpr const char* name = "nodes";
  static inline const Column<NodeRow> columns[] = {
      {"type", by<NodeRow, &NodeRow::type>},
      {"address",
       [](const NodeRow& a, const NodeRow& b) {
         // Addresses sort by address and then by port, compared lexicographically as tuples.
         return threeWay(std::tuple(a.address.address(), a.address.port()),
                         std::tuple(b.address.address(), b.address.port()));
       }},
      {"score", by<NodeRow, &NodeRow::score>},
      {"speed", by<NodeRow, &NodeRow::speed>},
      {"rate", by<NodeRow, &NodeRow::rate>},
      {"age", by<NodeRow, &NodeRow::age>},
  };
};

// The comparison of a list's column; one it does not have: BadRequest naming those it has.
template <class Row>
Compare<Row> sortColumn(const std::string& sort) {
  const auto& columns = List<Row>::columns;
  // Unknown names throw with the table's names in order, for example "sort must name a column of
  // tasks (type, target, percent, rate), not ...".
  const auto column = std::find_if(std::begin(columns), std::end(columns),
                                   [&](const Column<Row>& c) { return c.name == sort; });
  if (column != std::end(columns)) return column->compare;
  std::string known;
  for (const Column<Row>& c : columns) known += (known.empty() ? "" : ", ") + std::string(c.name);
  throw BadRequest("sort must name a column of " + std::string(List<Row>::name) + " (" + known +
                   "), not \"" + sort.substr(0, 40) + "\"");
}

// FNV-1a over a row's values, to tell a changed row from one the client holds already.
class Digest {
 public:
  template <class... Values>
  static uint64_t of(const Values&... values) {
    Digest digest;
    (digest.add(values), ...);
    return digest.value_;
  }

 private:
  void bytes(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    // 1099511628211 is the 64-bit FNV prime; the offset basis initialises value_.
    for (size_t i = 0; i < size; ++i) value_ = (value_ ^ p[i]) * 1099511628211u;
  }
  void add(const std::string& text) {
    // A length prefix keeps ("ab","c") and ("a","bc") from digesting alike.
    add(text.size());
    bytes(text.data(), text.size());
  }
  template <class Value>
  void add(const std::optional<Value>& value) {
    // Hashing the presence flag tells an empty optional apart from one holding a value whose bytes
    // happen to match.
    add(value.has_value());
    if (value) add(*value);
  }
  template <class Value>
  requires std::is_trivially_copyable_v<Value>
  void add(const Value& value) { bytes(&value, sizeof value); }

  uint64_t value_ = 14695981039346656037u;
};

uint64_t digestOf(const KeyRow& r) {
  return Digest::of(r.name, r.size, r.popularity, r.type, r.refBlock, r.trip, r.holder);
}
uint64_t digestOf(const DownloadRow& r) {
  return Digest::of(r.name, r.size, r.sources, r.state, r.receivedBlocks, r.totalBlocks, r.percent,
                    r.rate, r.secondsLeft);
}
uint64_t digestOf(const CacheRow& r) {
  return Digest::of(r.name, r.size, r.percent, r.referredBlocks, r.complete);
}
uint64_t digestOf(const TaskRow& r) {
  return Digest::of(r.target, r.size, r.percent, r.rate);
}
uint64_t digestOf(const NodeRow& r) {
  // Only keywords 0 to 2 enter the digest, so keywords must hold at least three entries.
  return Digest::of(r.type, r.score, r.speed, r.rate, r.age, r.keywords[0], r.keywords[1],
                    r.keywords[2]);
}

// Each row's key, told apart when met again (two uploaders of one file).
template <class Row>
std::vector<std::pair<std::string, uint64_t>> keyedRows(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(rows.size());
  RowKeys<std::string> keys;
  // Rows are keyed in the order given, so out[i] matches rows[i].
  for (const Row& row : rows) out.emplace_back(keys(rowKey(row)), digestOf(row));
  return out;
}

// Sorts by the named column (ties keep the list's order, either way), then cuts the window.
template <class Row>
json window(std::vector<Row>& rows, const ListWindow& window, ListRevisions* revisions,
            const std::string& view) {
  const char* name = List<Row>::name;
  // A named column is sorted stably, and descending flips the comparison rather than reversing, so
  // rows that tie keep the list's order either way. With no column, descending simply reverses the
  // list.
  if (!window.sort.empty()) {
    const Compare<Row> compare = sortColumn<Row>(window.sort);
    const bool descending = window.descending;
    std::stable_sort(rows.begin(), rows.end(), [compare, descending](const Row& a, const Row& b) {
      const int order = compare(a, b);
      return descending ? order > 0 : order < 0;
    });
  } else if (window.descending) {
    std::reverse(rows.begin(), rows.end());
  }
  // With 10 rows, offset 8 and limit 5, first is 8 and last is 8 + min(5, 2) = 10, giving rows 8
  // and 9. Offset 20 gives first = last = 10 and an empty page, while "offset" still echoes 20.
  const size_t first = std::min(window.offset, rows.size());
  const size_t last = first + std::min(window.limit, rows.size() - first);
  json page = json::array();
  json out{{"total", rows.size()}, {"offset", window.offset}, {"limit", window.limit}};
  // Without since or revisions, rows go out whole and carry no key, id or revision.
  if (!window.since || revisions == nullptr) {
    for (size_t i = first; i < last; ++i) page.push_back(toJson(rows[i]));
    out[name] = std::move(page);
    return out;
  }
  // Read before the update, so that a malformed token changes nothing.
  const std::optional<uint64_t> since = revisions->revisionOf(*window.since);
  // Every row is keyed and digested, not just the window, so rows gone from anywhere in the list
  // are noticed.
  const auto keyed = keyedRows(rows);
  // The view's words follow the list name after a newline, so differently filtered views of one
  // list are tracked apart.
  const ListRevisions::Marks marks = revisions->update(std::string(name) + "\n" + view, keyed);
  // The answer is full when since is empty ("0" or another run) or older than the view's first
  // revision (the view was dropped and made again). It is also full when since is newer than any
  // revision the view has given.
  const bool full = !since || *since < marks.first || *since > marks.revision;
  for (size_t i = first; i < last; ++i) {
    // marks follows the sorted rows index for index, so marks.rows[i] belongs to rows[i].
    if (!full && marks.rows[i] <= *since) {
      page.push_back(marks.ids[i]);
    } else {
      json row = toJson(rows[i]);
      row["key"] = keyed[i].first;
      row["id"] = marks.ids[i];
      page.push_back(std::move(row));
    }
  }
  out[name] = std::move(page);
  // The client echoes this token as since on its next call.
  out["revision"] = revisions->token(marks.revision);
  out["full"] = full;
  return out;
}

}  // namespace

ListWindow parseListWindow(const std::multimap<std::string, std::string>& params) {
  ListWindow window;
  // The sort name is stored unchecked here; only the typed overload or window rejects an unknown
  // column.
  if (const auto it = params.find("sort"); it != params.end()) window.sort = it->second;
  // A missing order leaves the window ascending; any value other than asc or desc is rejected.
  if (const auto it = params.find("order"); it != params.end()) {
    if (it->second != "asc" && it->second != "desc") {
      throw BadRequest("order must be asc or desc, not \"" + it->second.substr(0, 40) + "\"");
    }
    window.descending = it->second == "desc";
  }
  // An offset past the end is a list that shrank meanwhile: it answers no rows, not an error.
  window.offset = countParameter(params, "offset", 0, 1u << 30);
  // limit may be 0, which answers the total with an empty page.
  window.limit = countParameter(params, "limit", kDefaultListRows, kMaxListRows);
  // since is kept as raw text; revisionOf checks it later.
  if (const auto it = params.find("since"); it != params.end()) window.since = it->second;
  return window;
}

ListRevisions::ListRevisions()
    : epoch_((uint64_t{std::random_device()()} << 32) | std::random_device()()) {}

ListRevisions::Marks ListRevisions::update(
    const std::string& name, const std::vector<std::pair<std::string, uint64_t>>& rows) {
  // The lock covers views_, counter_ and every view's rows for the whole pass.
  std::lock_guard lock(mutex_);
  auto found =
      std::find_if(views_.begin(), views_.end(), [&](const View& v) { return v.name == name; });
  const bool fresh = found == views_.end();
  // A new view takes a fresh counter value as both its first and current revision, and the least
  // recently asked view beyond kMaxViews is evicted.
  if (fresh) {
    ++counter_;
    views_.push_front(View{name, counter_, counter_, 0, 0, {}});
    if (views_.size() > kMaxViews) views_.pop_back();
  } else {
    // splice moves the found view to the front without copying its rows.
    views_.splice(views_.begin(), views_, found);
  }
  View& view = views_.front();
  // A row changed or added, or one gone, makes a new revision of the view. The rows are
  // updated in place: those not met in this pass are gone.
  const uint64_t next = counter_ + 1;
  const uint64_t pass = ++view.passes;
  bool changed = false;
  Marks marks;
  marks.rows.reserve(rows.size());
  marks.ids.reserve(rows.size());
  for (const auto& [key, digest] : rows) {
    const auto [it, added] = view.rows.try_emplace(key);
    Row& row = it->second;
    if (added) {
      // In a fresh view the rows get view.revision, so the first pass counts as no change. Later,
      // a new row gets next and bumps the view. Ids count up per new row and are never reused
      // within the view.
      row = Row{digest, fresh ? view.revision : next, ++view.ids, pass};
      changed = changed || !fresh;
    } else if (row.digest != digest) {
      row.digest = digest;
      // For example, if a view at revision 8 sees one row's digest change, that row and the view
      // go to 9. A client that gives since 8 then gets that row whole and the others as bare ids.
      row.revision = next;
      changed = true;
    }
    row.pass = pass;
    marks.rows.push_back(row.revision);
    marks.ids.push_back(row.id);
  }
  const size_t gone =
      std::erase_if(view.rows, [pass](const auto& entry) { return entry.second.pass != pass; });
  if (gone > 0) changed = true;
  if (changed) view.revision = counter_ = next;
  marks.revision = view.revision;
  marks.first = view.first;
  return marks;
}

std::string ListRevisions::token(uint64_t revision) const {
  char epoch[17];
  // The epoch is 16 zero-padded lowercase hex digits, so an epoch of 0x1f and revision 42 give
  // "000000000000001f.42".
  std::snprintf(epoch, sizeof epoch, "%016llx", static_cast<unsigned long long>(epoch_));
  return std::string(epoch) + "." + std::to_string(revision);
}

std::optional<uint64_t> ListRevisions::revisionOf(const std::string& token) const {
  // "0" means the client holds nothing, so the answer is full.
  if (token == "0") return std::nullopt;
  const size_t dot = token.find('.');
  uint64_t epoch = 0;
  uint64_t revision = 0;
  const char* begin = token.data();
  const char* end = begin + token.size();
  // Digits only, and none too many.
  const auto whole = [](std::from_chars_result result, const char* last) {
    return result.ec == std::errc() && result.ptr == last;
  };
  // The dot must sit at index 16 and be the first non-hex character, so uppercase hex fails. At
  // least one decimal digit must follow. Both parses must consume their whole part, so a revision
  // above the uint64 range is rejected.
  const bool good = dot == 16 && token.find_first_not_of("0123456789abcdef") == dot &&
                    dot + 1 < token.size() &&
                    token.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
                    whole(std::from_chars(begin, begin + dot, epoch, 16), begin + dot) &&
                    whole(std::from_chars(begin + dot + 1, end, revision), end);
  if (!good) {
    throw BadRequest("since must be 0 or a revision this server gave, not \"" +
                     token.substr(0, 40) + "\"");
  }
  // A well-formed token from another run is not an error; it only forces a full answer.
  if (epoch != epoch_) return std::nullopt;
  return revision;
}

template <class Row>
ListWindow parseListWindow(const std::multimap<std::string, std::string>& params,
                           const ListRevisions* revisions) {
  // The sort column and since token are checked before any rows are read, and their results are
  // discarded, so a bad call fails early.
  ListWindow window = parseListWindow(params);
  if (!window.sort.empty()) sortColumn<Row>(window.sort);
  if (window.since && revisions != nullptr) revisions->revisionOf(*window.since);
  return window;
}

// The template is defined here, so each of the five row types is instantiated explicitly.
template ListWindow parseListWindow<KeyRow>(const std::multimap<std::string, std::string>&,
                                            const ListRevisions*);
template ListWindow parseListWindow<DownloadRow>(const std::multimap<std::string, std::string>&,
                                                 const ListRevisions*);
template ListWindow parseListWindow<CacheRow>(const std::multimap<std::string, std::string>&,
                                              const ListRevisions*);
template ListWindow parseListWindow<TaskRow>(const std::multimap<std::string, std::string>&,
                                             const ListRevisions*);
template ListWindow parseListWindow<NodeRow>(const std::multimap<std::string, std::string>&,
                                             const ListRevisions*);

json listJson(std::vector<KeyRow>& rows, const ListWindow& w, ListRevisions* revisions,
              const std::string& view) {
  // Key lists also answer "count", equal to total.
  json out = window(rows, w, revisions, view);
  // The count of keys found, as it always was.
  out["count"] = rows.size();
  return out;
}

json listJson(std::vector<DownloadRow>& rows, const ListWindow& w, ListRevisions* revisions,
              const std::string& view) {
  // The other lists return window's answer unchanged.
  return window(rows, w, revisions, view);
}

json listJson(std::vector<CacheRow>& rows, const ListWindow& w, ListRevisions* revisions,
              const std::string& view) {
  return window(rows, w, revisions, view);
}

json listJson(std::vector<TaskRow>& rows, const ListWindow& w, ListRevisions* revisions,
              const std::string& view) {
  return window(rows, w, revisions, view);
}

json listJson(std::vector<NodeRow>& rows, const ListWindow& w, ListRevisions* revisions,
              const std::string& view) {
  return window(rows, w, revisions, view);
}

}  // namespace mivel
