/*
 * Turns the rows and summaries that the front ends build into nlohmann::json objects for the web
 * API, pairing each raw number with its formatted text from the shared text helpers. Enum values
 * become fixed lower-camel names through two local switch functions. Optional values are treated
 * in two ways: cacheSpace and holder are left out when empty, while secondsLeft is always present
 * and null when empty. jsonText serialises any of these values on one compact line.
 */
#include "web/ApiJson.h"

#include "platform/Hex.h"
#include "ui/TextFormat.h"
#include "values/ShareLink.h"

namespace mivel {

namespace {

using nlohmann::json;

// kNone breaks out of the switch, so it shares the final "none" with any value outside the listed
// enumerators.
const char* effectName(SettingEffect effect) {
  switch (effect) {
    case SettingEffect::kRestartNetwork:
      return "restartNetwork";
    case SettingEffect::kRestartNode:
      return "restartNode";
    case SettingEffect::kNone:
      break;
  }
  return "none";
}

// kWaiting falls through to the closing return, so it and any value not listed both answer
// "waiting".
const char* stateName(DownloadState state) {
  switch (state) {
    case DownloadState::kDownloading:
      return "downloading";
    case DownloadState::kDecoding:
      return "decoding";
    case DownloadState::kComplete:
      return "complete";
    case DownloadState::kFailed:
      return "failed";
    case DownloadState::kSearching:
      return "searching";
    case DownloadState::kWaiting:
      break;
  }
  return "waiting";
}

}  // namespace

json toJson(const StatusSummary& status) {
  // The four link counts are grouped under one nested "links" object, not spread over the top
  // level.
  json out{{"rate", status.rate},
           {"rateText", status.speedText()},
           {"nodes", status.nodes},
           {"downloads", status.downloads},
           {"keys", status.keys},
           {"links",
            {{"upstream", status.upstream},
             {"downstream", status.downstream},
             {"transfersIn", status.transfersIn},
             {"transfersOut", status.transfersOut}}},
           {"nodeReferenceFile", status.nodeReferenceFile},
           {"self", status.self},
           {"selfText", status.selfText()},
           {"external", status.external}};
  // With no cache space known, the key "cacheSpace" is left out entirely rather than written as
  // null.
  if (status.cacheSpace) {
    out["cacheSpace"] = {{"available", status.cacheSpace->available},
                         {"used", status.cacheSpace->used},
                         {"total", status.cacheSpace->total},
                         {"availableText", byteCountText(status.cacheSpace->available)},
                         {"usedText", byteCountText(status.cacheSpace->used)},
                         {"totalText", byteCountText(status.cacheSpace->total)}};
  }
  return out;
}

json toJson(const NodeRow& row) {
  json keywords = json::array();
  for (const std::string& keyword : row.keywords) keywords.push_back(keyword);
  // The keywords are copied into a JSON array first so that they appear as a list of strings.
  return {{"type", row.type},
          {"address", row.address.toString()},
          {"score", row.score},
          {"speed", row.speed},
          {"speedText", speedText(row.speed)},
          {"rate", row.rate},
          {"rateText", rateText(row.rate)},
          {"age", row.age},
          {"ageText", linkAgeText(row.age)},
          {"keywords", keywords}};
}

json toJson(const KeyRow& row) {
  // The share link decodes hashText back into bytes with fromHex and bundles it with the size and
  // name.
  json item{{"hash", row.hashText},
            {"name", row.name},
            {"size", row.size},
            {"sizeText", sizeText(row.size)},
            {"popularity", row.popularity},
            {"type", row.type},
            {"refBlock", row.refBlock},
            {"trip", row.trip},
            {"link", formatShareLink({fromHex(row.hashText), row.size, row.name})}};
  // "holder" exists only when the row has one, so clients must test for the key.
  if (row.holder) item["holder"] = *row.holder;
  return item;
}

json toJson(const UIRSearch& keys) {
  json out = json::array();
  for (const KeyRow& row : keyRows(keys)) out.push_back(toJson(row));
  return out;
}

json toJson(const DownloadRow& row) {
  // "secondsLeft" starts as null so the key is always present; leftText is built from the optional
  // itself, empty or not.
  json item{{"hash", row.hashText},
            {"name", row.name},
            {"size", row.size},
            {"sizeText", sizeText(row.size)},
            {"sources", row.sources},
            {"state", stateName(row.state)},
            {"stateText", downloadStateText(row.state)},
            {"receivedBlocks", row.receivedBlocks},
            {"totalBlocks", row.totalBlocks},
            {"progressText", progressText(row.receivedBlocks, row.totalBlocks)},
            {"percent", row.percent},
            {"percentText", percentText(row.percent)},
            {"rate", row.rate},
            {"rateText", rateText(row.rate)},
            {"secondsLeft", nullptr},
            {"leftText", durationText(row.secondsLeft)}};
  // Only a known remaining time replaces the null with a number.
  if (row.secondsLeft) item["secondsLeft"] = *row.secondsLeft;
  return item;
}

json toJson(const CacheRow& row) {
  // Unlike KeyRow, the link here is built from the row's raw hash, with no hex decoding.
  return {{"hash", row.hashText},
          {"name", row.name},
          {"size", row.size},
          {"sizeText", sizeText(row.size)},
          {"percent", row.percent},
          {"percentText", percentText(row.percent)},
          {"referredBlocks", row.referredBlocks},
          {"complete", row.complete},
          {"link", formatShareLink({row.hash, row.size, row.name})}};
}

json toJson(const TaskRow& row) {
  return {{"type", row.type},       {"target", row.target},
          {"percent", row.percent}, {"percentText", percentText(row.percent)},
          {"rate", row.rate},       {"rateText", rateText(row.rate)}};
}

json toJson(const EventLine& line) {
  return {{"number", line.number},
          {"time", line.time},
          {"detail", line.detail},
          {"text", line.text},
          {"stamped", line.stamped()}};
}

// Each message becomes a title/text pair, kept in the outcome's order.
json toJson(const ApplyOutcome& outcome) {
  json messages = json::array();
  for (const SettingMessage& message : outcome.messages) {
    messages.push_back({{"title", message.title}, {"text", message.text}});
  }
  return {{"success", outcome.success}, {"messages", messages}};
}

// Each row's setting pointer is dereferenced unchecked, so every row must point at a setting.
json settingsJson(const std::vector<SettingRow>& rows) {
  json out = json::array();
  for (const SettingRow& row : rows) {
    const Setting& setting = *row.setting;
    out.push_back({{"name", setting.name},
                   {"label", setting.label},
                   {"group", setting.group},
                   {"words", setting.words},
                   {"effect", effectName(setting.effect)},
                   {"folder", setting.folder},
                   {"value", row.value}});
  }
  json presets = json::array();
  // The speed presets come from the fixed kSpeedPresets table, not from the rows, so they are the
  // same in every answer.
  for (const SpeedPreset& preset : kSpeedPresets) {
    presets.push_back({{"label", preset.label}, {"value", preset.value}});
  }
  return {{"settings", out}, {"speedPresets", presets}};
}

std::string jsonText(const json& value) {
  // An indent of -1 gives one compact line, and ensure_ascii false writes UTF-8 as it is. The
  // replace handler puts U+FFFD in place of invalid UTF-8 bytes, where dump would otherwise throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mivel
