#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/EventLines.h"
#include "ui/Requests.h"

namespace mivel {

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

// An answer's text. Names come from other nodes in their code page: a byte that is no UTF-8 is
// replaced rather than failing the whole answer.
std::string jsonText(const nlohmann::json& value);

}  // namespace mivel
