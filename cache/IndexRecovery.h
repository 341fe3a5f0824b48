#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mivel {

class CacheHeaderTable;

// What became of a damaged cache index: where it went, and what the block databases of the
// cache folder gave back.
struct IndexRepair {
  std::string indexPath;
  std::string damage;                  // what is wrong with the file, in SQLite's words
  std::string setAside;                // where the damaged file is now
  std::vector<std::string> recovered;  // names of the entries made again
  std::vector<std::string> notWhole;   // block databases that hold no whole file, left as they are

  // For the user: the file, what is wrong with it and where it went.
  std::string damageText() const;
  // For the user: what came back.
  std::string recoveryText() const;
};

// Looks the cache index over. A file that is not a sound database is moved aside, never
// deleted, to the first free name of "index.db.bad", "index.db.bad.1", ... (its journal beside
// it), so that a fresh index can start; what was found is returned. A sound or missing index
// gives nothing; a file that cannot be read at all is left to the index itself to report.
std::optional<IndexRepair> setAsideDamagedIndex(const std::string& indexPath);

// Registers, in the fresh index, every block database of the cache folder that holds a whole
// file as a complete entry: its blocks run from the first to the last without a gap, each
// checks out, and together they are the file its name promises. Names, time stamps and served
// counts are taken from what can still be read of the damaged index, else name and time stamp
// from what the block database records of its file; an entry without either is named after its
// hash.
void rebuildIndex(CacheHeaderTable& index, const std::string& cacheFolder, IndexRepair& repair);

}  // namespace mivel
