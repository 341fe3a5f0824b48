/*
 * Builds the table of settings a user may change, once, and applies changes to them as a single
 * unit. Each Setting carries lambdas that read its value as words, check words and assign them.
 * applySettings uses these to refuse a batch before anything changes, merge the changes into the
 * settings file's values, and put immediate and network-restart values into the running
 * configuration. It rolls those values back when the network restart or the save fails.
 * reloadSettings compares a freshly loaded file with the values in force and sends the differences
 * through applySettings without saving.
 */
#include "ui/SettingsChange.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "platform/Exception.h"
#include "platform/InternetAddress.h"
#include "ui/HttpSetting.h"
#include "ui/TextFormat.h"
#include "ui/UserInterfaceTask.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace mivel {

namespace {

// kFailed closes the messages of every failed apply, and kSucceeded closes those of a successful
// one.
const SettingMessage kFailed{"Error", "設定失敗!!"};
const SettingMessage kSucceeded{"Information", "設定成功"};
// The three folder settings share this note, and applySettings compares notes by value, so it is
// told once however many folders change.
const SettingMessage kFoldersPending{"フォルダが変更されました",
                                     "変更フォルダは再起動後に有効になります\n"};

// True for the C0 control bytes and DEL. Because of the cast to unsigned char, bytes of 0x80 and
// above (parts of UTF-8 characters) do not read as negative, so they pass.
bool hasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Wraps a refusal text as an "Error" message, in the shape a check lambda returns.
std::optional<SettingMessage> refuse(const std::string& text) {
  return SettingMessage{"Error", text};
}

// The folders are checked as the maintenance page checks them: the folder must exist.
Setting folderSetting(const char* name, const char* label, const char* refusal,
                      const std::string& (Configuration::*get)() const,
                      void (Configuration::*set)(const std::string&)) {
  // Zero words, so the typed words are joined into one path. kRestartNode means applySettings
  // writes the new folder only into the saved copy, never into the running configuration. The last
  // field marks the value as a folder.
  return Setting{
      name,
      label,
      kBasicSettings,
      0,
      SettingEffect::kRestartNode,
      [get](const Configuration& c) { return std::vector<std::string>{(c.*get)()}; },
      [refusal](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        // The error_code overload of is_directory reports a missing or unreadable path as false
        // instead of throwing.
        std::error_code ec;
        // words[0] always exists here, because applySettings joins a zero-word setting's input
        // into exactly one word.
        if (hasControlCharacter(words[0]) || !std::filesystem::is_directory(words[0], ec)) {
          return refuse(refusal);
        }
        return std::nullopt;
      },
      [set](Configuration& c, const std::vector<std::string>& words) { (c.*set)(words[0]); },
      kFoldersPending,
      true};
}

// A number of the pacing: read by the workers at every block, so in force at once.
Setting pacingSetting(const char* name, const char* label, int32_t lowest, int32_t highest,
                      const char* refusal, int32_t (Configuration::*get)() const,
                      void (Configuration::*set)(int32_t)) {
  // The same bounded parse serves check and assign, so assign only dereferences a result that
  // check has already seen present.
  auto parse = [lowest, highest](const std::string& text) {
    return parseInteger(text, lowest, highest);
  };
  return Setting{
      name,
      label,
      kPacingSettings,
      0,
      SettingEffect::kNone,
      [get](const Configuration& c) { return std::vector<std::string>{std::to_string((c.*get)())}; },
      [parse, refusal](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        if (!parse(words[0])) return refuse(refusal);
        return std::nullopt;
      },
      [parse, set](Configuration& c, const std::vector<std::string>& words) {
        (c.*set)(*parse(words[0]));
      },
      {}};
}

// "on" or "off", read where it is used.
Setting switchSetting(const char* name, const char* label, const char* group,
                      bool (Configuration::*get)() const, void (Configuration::*set)(bool)) {
  // The refusal names the setting, for example "upnp: on or off".
  return Setting{
      name,
      label,
      group,
      0,
      SettingEffect::kNone,
      [get](const Configuration& c) { return std::vector<std::string>{(c.*get)() ? "on" : "off"}; },
      [name](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        // Only the exact lower-case words pass, so "ON" is refused.
        if (words[0] != "on" && words[0] != "off") return refuse(std::string(name) + ": on or off");
        return std::nullopt;
      },
      [set](Configuration& c, const std::vector<std::string>& words) {
        (c.*set)(words[0] == "on");
      },
      {}};
}

// Settings are listed in this push order. findSetting returns the first entry with a given name.
std::vector<Setting> makeTable() {
  std::vector<Setting> table;
  table.push_back(Setting{
      "port", "ポート", kBasicSettings, 0, SettingEffect::kRestartNetwork,
      [](const Configuration& c) {
        return std::vector<std::string>{std::to_string(c.listeningPort())};
      },
      [](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        // assign parses again and dereferences the result; that holds only because applySettings
        // never assigns words that check refused.
        if (!parsePort(words[0])) return refuse("the port must be a number from 1 to 65535");
        return std::nullopt;
      },
      [](Configuration& c, const std::vector<std::string>& words) {
        c.setListeningPort(*parsePort(words[0]));
      },
      {}});
  table.push_back(Setting{
      "speed", "回線速度", kBasicSettings, 0, SettingEffect::kRestartNetwork,
      [](const Configuration& c) {
        return std::vector<std::string>{std::to_string(c.lineSpeed())};
      },
      [](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        if (!parseLineSpeed(words[0])) {
          std::string presets;
          for (const SpeedPreset& preset : kSpeedPresets) {
            // The separator is added only after the first label. This gives "T3, FTTH 10M, ADSL
            // 50M, ADSL 1.5M-24M, CATV, PHS 128Kbps" at the end of the refusal.
            presets += std::string(presets.empty() ? "" : ", ") + preset.label;
          }
          return refuse("the speed must be a number of KB/s from 1 to 65535 or one of: " +
                        presets);
        }
        return std::nullopt;
      },
      [](Configuration& c, const std::vector<std::string>& words) {
        c.setLineSpeed(*parseLineSpeed(words[0]));
      },
      {}});
  // Three words: applySettings refuses any other count before check runs, so assign may read
  // words[0] to words[2].
  table.push_back(Setting{
      "groups", "グループ", kBasicSettings, 3, SettingEffect::kRestartNetwork,
      [](const Configuration& c) {
        auto keywords = c.keywords();
        return std::vector<std::string>(keywords.begin(), keywords.end());
      },
      [](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        // The helper is passed directly as the predicate; one bad keyword refuses all three.
        if (std::any_of(words.begin(), words.end(), hasControlCharacter)) {
          return refuse("a group keyword must not hold control characters");
        }
        return std::nullopt;
      },
      [](Configuration& c, const std::vector<std::string>& words) {
        c.setKeywords({words[0], words[1], words[2]});
      },
      {}});
  // More walks per beat find files a few links away sooner, for a few more commands each.
  table.push_back(Setting{
      "bind", "Listen on (IP)", "Network", 0, SettingEffect::kRestartNetwork,
      [](const Configuration& c) {
        return std::vector<std::string>{dottedAddress(c.bindAddress())};
      },
      [](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        if (!parseIPv4(words[0])) {
          return refuse("bind: the IPv4 address to listen on, 0.0.0.0 for every address");
        }
        return std::nullopt;
      },
      [](Configuration& c, const std::vector<std::string>& words) {
        c.setBindAddress(*parseIPv4(words[0]));
      },
      {}});
  table.push_back(Setting{
      "querylinks", "Query links", "検索", 0, SettingEffect::kNone,
      [](const Configuration& c) {
        return std::vector<std::string>{std::to_string(c.queryLinks())};
      },
      [](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        if (!parseCount(words[0], Configuration::kMaxQueryLinks)) {
          return refuse("the query links must be a number from 1 to " +
                        std::to_string(Configuration::kMaxQueryLinks));
        }
        return std::nullopt;
      },
      [](Configuration& c, const std::vector<std::string>& words) {
        // parseCount's result is cast to the int32_t the configuration stores; its upper bound is
        // kMaxQueryLinks.
        c.setQueryLinks(static_cast<int32_t>(*parseCount(words[0], Configuration::kMaxQueryLinks)));
      },
      {}});
  table.push_back(folderSetting("down", "Down DIR", "Downloadフォルダが不正です\n",
                                &Configuration::downloadFolder, &Configuration::setDownloadFolder));
  table.push_back(folderSetting("up", "Up DIR", "Uploadフォルダが不正です\n",
                                &Configuration::uploadFolder, &Configuration::setUploadFolder));
  table.push_back(folderSetting("cache", "Cache DIR", "Cacheフォルダが不正です\n",
                                &Configuration::cacheFolder, &Configuration::setCacheFolder));
  table.push_back(pacingSetting(
      "upcap", "Upload上限 (KB/s)",
      Configuration::kRestAfterEachBlock, Configuration::kHighestRateCap,
      "upcap: KB/s for all uploads together, 0 for no cap, -1 to rest 10 ms after each block",
      &Configuration::uploadRateCap, &Configuration::setUploadRateCap));
  table.push_back(pacingSetting(
      "downcap", "Download上限 (KB/s)",
      Configuration::kRestAfterEachBlock, Configuration::kHighestRateCap,
      "downcap: KB/s for all downloads together, 0 for no cap, -1 to rest 10 ms after each block",
      &Configuration::downloadRateCap, &Configuration::setDownloadRateCap));
  table.push_back(pacingSetting(
      "pace", "Encode/Decode休止 (ms)", 0, Configuration::kLongestPace,
      "pace: milliseconds the encoder and the decoder rest after each block, 0 for none",
      &Configuration::localWorkPace, &Configuration::setLocalWorkPace));
  table.push_back(Setting{
      "http", "http", "Web", 0, SettingEffect::kRestartNode,
      [](const Configuration& c) {
        // A stored text that does not parse is shown as a default HttpSetting's text.
        return std::vector<std::string>{parseHttpSetting(c.http()).value_or(HttpSetting{}).text()};
      },
      [](const std::vector<std::string>& words) -> std::optional<SettingMessage> {
        if (auto problem = httpSettingProblem(words[0])) return refuse(*problem);
        return std::nullopt;
      },
      [](Configuration& c, const std::vector<std::string>& words) {
        HttpSetting setting = *parseHttpSetting(words[0]);
        // A disabled setting is stored as an empty text.
        c.setHttp(setting.enabled ? setting.text() : "");
      },
      {"Web", "the web server's new address takes effect after a restart"}});
  table.push_back(switchSetting("share_nodes", "ノード一覧を公開 (/nodes.txt)", "Web",
                                &Configuration::shareNodes, &Configuration::setShareNodes));
  table.push_back(switchSetting("upnp", "UPnP (起動時にポートを開く)", "Network",
                                &Configuration::upnp, &Configuration::setUpnp));
  return table;
}

// A change with its setting and its words in the setting's shape.
struct Checked {
  const Setting* setting;
  std::vector<std::string> words;
};

}  // namespace

// The function-local static is built once, on first use. Pointers that findSetting returns into it
// therefore stay valid for the rest of the run.
const std::vector<Setting>& settingsTable() {
  static const std::vector<Setting> table = makeTable();
  return table;
}

const Setting* findSetting(std::string_view name) {
  for (const Setting& setting : settingsTable()) {
    if (setting.name == name) return &setting;
  }
  return nullptr;
}

// A plain number wins first. Otherwise labels are compared case-insensitively, for example "catv"
// gives 50.
std::optional<int32_t> parseLineSpeed(const std::string& text) {
  if (auto number = parseLineSpeedNumber(text)) return number;
  // Only ASCII A to Z are lowered; other bytes are left as they are, so non-ASCII text compares
  // byte for byte.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
  };
  for (const SpeedPreset& preset : kSpeedPresets) {
    if (lower(preset.label) == lower(text)) return preset.value;
  }
  return std::nullopt;
}

// Runs in phases: check every change, merge the changes into the file's values, assign to the
// running configuration, restart the network if needed, then save. A failure after the assign
// phase undoes the running values.
ApplyOutcome applySettings(Configuration& configuration, const std::vector<SettingChange>& changes,
                           const std::string& settingsFile,
                           const std::function<bool()>& restartNetwork, bool save) {
  ApplyOutcome outcome;
  std::vector<Checked> checked;
  for (const SettingChange& change : changes) {
    const Setting* setting = findSetting(change.name);
    if (setting == nullptr) {
      outcome.messages.push_back({"Error", "no setting is named " + change.name});
      continue;
    }
    std::vector<std::string> words = change.words;
    // A zero-word setting gets its words back joined with single blanks, for example {"D:\My",
    // "Files"} becomes "D:\My Files".
    if (setting->words == 0) {
      std::string text;
      for (const std::string& word : change.words) text += (text.empty() ? "" : " ") + word;
      words = {text};
    } else if (words.size() != setting->words) {
      outcome.messages.push_back(
          {"Error", setting->name + " takes " + std::to_string(setting->words) + " words"});
      continue;
    }
    // Refusals are gathered across all changes, so one apply reports every bad value at once.
    if (auto refusal = setting->check(words)) {
      outcome.messages.push_back(*refusal);
      continue;
    }
    checked.push_back({setting, std::move(words)});
  }
  // Any unknown name, wrong count or refusal leaves both the configuration and the file untouched.
  if (!outcome.messages.empty()) {
    outcome.messages.push_back(kFailed);
    return outcome;
  }

  // The file keeps what it held (values waiting for a restart among them); only the changes go
  // in.
  Configuration saved = savedSettings(configuration, settingsFile);
  // The changes go onto the file's values, so saved also keeps kRestartNode values that are not
  // yet in force.
  for (const Checked& change : checked) change.setting->assign(saved, change.words);

  std::vector<Checked> previous;  // values in force before, to go back to
  std::vector<SettingMessage> notes;
  bool restart = false;
  for (const Checked& change : checked) {
    const Setting& setting = *change.setting;
    // A value equal to the one in force adds no note, no rollback entry and no restart, though it
    // is still in saved.
    if (setting.value(configuration) == change.words) continue;
    // The new value lives only in saved; the running configuration keeps the old one until the
    // next start.
    if (setting.effect == SettingEffect::kRestartNode) {
      if (std::find(notes.begin(), notes.end(), setting.pendingNote) == notes.end()) {
        notes.push_back(setting.pendingNote);
      }
      continue;
    }
    // The old words are recorded before assign, so rollBack can restore them.
    previous.push_back({&setting, setting.value(configuration)});
    setting.assign(configuration, change.words);
    if (setting.effect == SettingEffect::kRestartNetwork) restart = true;
  }
  // A node whose listener could not restart listens nowhere: it goes back to the values that
  // worked, and so does a node whose settings could not be saved.
  auto rollBack = [&] {
    // Old values go back first; the network then restarts on them. Messages already pushed (such
    // as a save exception) come before kFailed.
    for (const Checked& old : previous) old.setting->assign(configuration, old.words);
    if (restart) restartNetwork();
    outcome.messages.push_back(kFailed);
    return outcome;
  };
  // The restart comes before the save, so a listener that fails to restart leaves the file as it
  // was.
  if (restart && !restartNetwork()) return rollBack();
  try {
    // Without save (a reload), saved is built but never written.
    if (save) saveSettings(saved, settingsFile);
  } catch (const std::exception& e) {
    outcome.messages.push_back({"Exception", describeException(e)});
    return rollBack();
  }
  // The messages list is empty on this path, so replacing it drops nothing: the notes come first,
  // then kSucceeded.
  outcome.messages = notes;
  outcome.messages.push_back(kSucceeded);
  outcome.success = true;
  return outcome;
}

// Loading goes onto a copy of the values in force, so anything the file lacks keeps its value in
// force.
Configuration savedSettings(const Configuration& inForce, const std::string& settingsFile) {
  Configuration saved = inForce;
  try {
    if (std::filesystem::exists(settingsFile)) loadSettings(saved, settingsFile);
  } catch (const std::exception&) {
    // Nothing is taken from a file that cannot be read.
    saved = inForce;
  }
  return saved;
}

ApplyOutcome reloadSettings(Configuration& configuration, const std::string& settingsFile,
                            const std::function<bool()>& restartNetwork,
                            const std::set<std::string>& fixed) {
  // Settings the file lacks keep their values in force here, so they never show as changes.
  Configuration fresh = configuration;
  std::vector<std::string> problems;
  try {
    problems = loadSettings(fresh, settingsFile);
  } catch (const std::exception& e) {
    // Returns early with success false and no apply attempted.
    return {false,
            {{"Error", settingsFile + " not read again: " + describeException(e) +
                           "; the settings in force stay"}}};
  }
  auto text = [](const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
      joined += (joined.empty() ? "" : " ") + printableText(quotedWord(word));
    }
    return joined;
  };
  std::vector<SettingChange> changes;
  std::string told;
  for (const Setting& setting : settingsTable()) {
    // Settings fixed on the command line are skipped even when the file differs.
    if (fixed.count(setting.name) != 0) continue;
    const std::vector<std::string> before = setting.value(configuration);
    const std::vector<std::string> after = setting.value(fresh);
    if (before == after) continue;
    // A zero-word setting's value is one word, so applySettings's join gives it back unchanged.
    changes.push_back({setting.name, after});
    told += (told.empty() ? "" : ", ") + setting.name + " " + text(after) + " (was " +
            text(before) + ")";
  }
  // With nothing changed, the outcome is a success without calling applySettings.
  ApplyOutcome outcome{true, {}};
  if (!changes.empty()) {
    // save is false because the file is where these values came from.
    outcome = applySettings(configuration, changes, settingsFile, restartNetwork, false);
  }
  // The summary comes first, then the file's problems, then the apply's own messages.
  std::vector<SettingMessage> messages = {
      {"Information",
       settingsFile + " read again: " + (told.empty() ? std::string("nothing changed") : told)}};
  for (const std::string& problem : problems) messages.push_back({"Information", problem});
  messages.insert(messages.end(), outcome.messages.begin(), outcome.messages.end());
  outcome.messages = std::move(messages);
  return outcome;
}

ApplyOutcome reloadSettings(UserInterfaceTask& ui, const std::set<std::string>& fixed) {
  Configuration& configuration = ui.configuration();
  // The settings file is the one the running configuration names; the network restart goes through
  // the user-interface task.
  return reloadSettings(configuration, configuration.settingsFile(),
                        [&ui] { return ui.restartNetwork(); }, fixed);
}

ApplyOutcome applySettings(UserInterfaceTask& ui, const std::vector<SettingChange>& changes) {
  Configuration& configuration = ui.configuration();
  // save is left at its default, so the file is rewritten.
  return applySettings(configuration, changes, configuration.settingsFile(),
                       [&ui] { return ui.restartNetwork(); });
}

std::string settingMessageText(const SettingMessage& message) {
  std::string text = message.text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return message.title == "Information" ? text : message.title + ": " + text;
}

}  // namespace mivel
