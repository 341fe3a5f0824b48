#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
};

// Reads sort, order, offset and limit from a query's parameters; throws BadRequest saying what
// is wrong. Whether the sort column exists is the list's to say.
ListWindow parseListWindow(const std::multimap<std::string, std::string>& params);

// The window of a list: {"total": ALL ROWS, "offset": ..., "limit": ..., NAME: [ROWS]}, the rows
// sorted by the typed values of their column (sizes as numbers). An unknown column: BadRequest.
// The rows are sorted in place.
nlohmann::json listJson(std::vector<KeyRow>& rows, const ListWindow& window);
nlohmann::json listJson(std::vector<DownloadRow>& rows, const ListWindow& window);
nlohmann::json listJson(std::vector<CacheRow>& rows, const ListWindow& window);
nlohmann::json listJson(std::vector<TaskRow>& rows, const ListWindow& window);
nlohmann::json listJson(std::vector<NodeRow>& rows, const ListWindow& window);

}  // namespace mivel
