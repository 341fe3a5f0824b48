#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/EventLines.h"
#include "ui/Requests.h"

namespace mivel {

// The API's JSON shapes of the rows every front end builds. Each row carries its raw numbers and
// the texts the window and the console show for them ("...Text"), so the page formats nothing.
nlohmann::json toJson(const StatusSummary& status);
nlohmann::json toJson(const std::vector<NodeRow>& rows);
nlohmann::json toJson(const UIRSearch& keys);
nlohmann::json toJson(const std::vector<DownloadRow>& rows);
nlohmann::json toJson(const std::vector<CacheRow>& rows);
nlohmann::json toJson(const std::vector<TaskRow>& rows);
nlohmann::json toJson(const EventLine& line);
nlohmann::json toJson(const ApplyOutcome& outcome);
// Every setting with its value in force, and the line speed presets.
nlohmann::json settingsJson(const std::vector<SettingRow>& settings);

}  // namespace mivel
