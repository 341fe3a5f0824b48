#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/EventLines.h"
#include "ui/Requests.h"

namespace mivel {

// A found key as the API shows it, copied out of the key table on the thread that may read it.
struct KeyRow {
  std::string hashText;
  std::string name;
  uint32_t size = 0;
  uint32_t popularity = 0;
  std::string type;
  uint32_t refBlock = 0;
  std::string trip;
  std::optional<std::string> holder;
};
std::vector<KeyRow> keyRows(const UIRSearch& keys);

// The API's JSON shapes of the rows every front end builds. Each row carries its raw numbers and
// the texts the window and the console show for them ("...Text"), so the page formats nothing.
nlohmann::json toJson(const StatusSummary& status);
nlohmann::json toJson(const NodeRow& row);
nlohmann::json toJson(const KeyRow& row);
nlohmann::json toJson(const UIRSearch& keys);
nlohmann::json toJson(const DownloadRow& row);
nlohmann::json toJson(const CacheRow& row);
nlohmann::json toJson(const TaskRow& row);
nlohmann::json toJson(const EventLine& line);
nlohmann::json toJson(const ApplyOutcome& outcome);
// Every setting with its value in force, and the line speed presets.
nlohmann::json settingsJson(const std::vector<SettingRow>& settings);

}  // namespace mivel
