#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/ApiJson.h"

namespace mivel {

// The rows a list call answers by default, and the most it answers at once.
inline constexpr size_t kDefaultListRows = 200;
inline constexpr size_t kMaxListRows = 1000;

// Which rows of a list a call wants: sorted by a column (the list's own order when none is
// named), from an offset, at most a limit of them.
struct ListWindow {
  std::string sort;
  bool descending = false;
  size_t offset = 0;
  size_t limit = kDefaultListRows;
  // A client that follows the list gives the revision it holds ("0" for none yet).
  std::optional<std::string> since;
};

// The revisions of the rows of the lists that clients follow, so that an answer carries whole
// only the rows that changed since the revision a client holds. Each view of a list (its name
// with its words) keeps the digest and the revision of each of its rows; views nobody asked
// for lately are dropped. Revisions are numbered anew each time the server starts.
class ListRevisions {
 public:
  static constexpr size_t kMaxViews = 16;

  ListRevisions();
  explicit ListRevisions(uint64_t epoch) : epoch_(epoch) {}

  struct Marks {
    std::vector<uint64_t> rows;  // each row's revision, in the order given
    std::vector<uint64_t> ids;   // each row's number in the view, the same while it is followed
    uint64_t revision = 0;       // the view's revision now
    uint64_t first = 0;          // the oldest revision the view can answer changes since
  };
  // Takes a view's rows now, each as its key and the digest of its values; rows whose digest
  // changed or that were not there before get a new revision.
  Marks update(const std::string& view, const std::vector<std::pair<std::string, uint64_t>>& rows);

  // "EPOCH.REVISION", as clients give it back.
  std::string token(uint64_t revision) const;
  // The revision of a token of this run; nothing for one of another run or "0". A malformed
  // token: BadRequest.
  std::optional<uint64_t> revisionOf(const std::string& token) const;

 private:
  struct Row {
    uint64_t digest = 0;
    uint64_t revision = 0;
    uint64_t id = 0;
    uint64_t pass = 0;  // the last update that listed it
  };
  struct View {
    std::string name;
    uint64_t first = 0;
    uint64_t revision = 0;
    uint64_t ids = 0;  // the last row number given
    uint64_t passes = 0;
    std::unordered_map<std::string, Row> rows;
  };

  const uint64_t epoch_;
  std::mutex mutex_;
  uint64_t counter_ = 0;
  // Most recently asked first.
  std::list<View> views_;
};

// Reads sort, order, offset, limit and since from a query's parameters; throws BadRequest saying
// what is wrong. Whether the sort column exists is the list's to say.
ListWindow parseListWindow(const std::multimap<std::string, std::string>& params);
// The same, and the sort column one of the list of the rows, and since a token the revisions can
// read: all that is checked before a row is read.
template <class Row>
ListWindow parseListWindow(const std::multimap<std::string, std::string>& params,
                           const ListRevisions* revisions = nullptr);

// The window of a list: {"total": ALL ROWS, "offset": ..., "limit": ..., NAME: [ROWS]}, the rows
// sorted by the typed values of their column (sizes as numbers). An unknown column: BadRequest.
// The rows are sorted in place.
//
// A window that asks "since" (with the revisions of the server and the view's name) also
// answers "revision", the token to give next time, and "full". Each row carries its "key"
// (hash; address for nodes; type and hash for tasks) and its "id", a number that names it in
// the view; unless full, a row unchanged since the client's revision is only its id (a bare
// number: most of a window is such rows, and they cost a few bytes), and a row gone is left out.
// The answer is full (every row whole) for "0", a revision of another run, or one older than the
// view's oldest (a view dropped and taken up again).
nlohmann::json listJson(std::vector<KeyRow>& rows, const ListWindow& window,
                        ListRevisions* revisions = nullptr, const std::string& view = "");
nlohmann::json listJson(std::vector<DownloadRow>& rows, const ListWindow& window,
                        ListRevisions* revisions = nullptr, const std::string& view = "");
nlohmann::json listJson(std::vector<CacheRow>& rows, const ListWindow& window,
                        ListRevisions* revisions = nullptr, const std::string& view = "");
nlohmann::json listJson(std::vector<TaskRow>& rows, const ListWindow& window,
                        ListRevisions* revisions = nullptr, const std::string& view = "");
nlohmann::json listJson(std::vector<NodeRow>& rows, const ListWindow& window,
                        ListRevisions* revisions = nullptr, const std::string& view = "");

}  // namespace mivel
