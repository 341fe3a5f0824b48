#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mivel {

class Configuration;
class UserInterfaceTask;

// The settings a user may change while the node runs, and the one apply that the window's
// maintenance page, the console's `set` and a web API share.

struct SettingMessage {
  std::string title;
  std::string text;
  bool operator==(const SettingMessage&) const = default;
};

// What a changed value needs before the node works with it.
enum class SettingEffect {
  kNone,            // read where it is used: in force at once
  kRestartNetwork,  // the network tasks restart (listener, links) to pick it up
  kRestartNode,     // saved now, in force from the next start
};

// One line speed the maintenance page offers, in KB/s.
struct SpeedPreset {
  const char* label;
  int32_t value;
};
inline constexpr std::array<SpeedPreset, 5> kSpeedPresets{{{"T3, FTTH 10M", 1000},
                                                           {"ADSL 50M", 500},
                                                           {"ADSL 1.5M-24M", 120},
                                                           {"CATV", 50},
                                                           {"PHS 128Kbps", 15}}};

// One named setting, complete enough that a front end can show, check and change it without
// code of its own for it.
struct Setting {
  std::string name;   // as `set` and `config` name it
  std::string label;  // as the window labels it
  std::string group;  // the panel that shows it
  // How many words the value is; 0: one text (the words as typed, joined with blanks).
  size_t words = 0;
  SettingEffect effect = SettingEffect::kNone;
  // The value in the configuration, as words.
  std::function<std::vector<std::string>(const Configuration&)> value;
  // Why the words are refused, or nothing when they are good.
  std::function<std::optional<SettingMessage>(const std::vector<std::string>&)> check;
  // Stores checked words.
  std::function<void(Configuration&, const std::vector<std::string>&)> assign;
  // Told once a changed value waits for a restart (kRestartNode).
  SettingMessage pendingNote;
  // The value is a folder's path (a remote front end keeps those inside the node's folder).
  bool folder = false;
};

inline constexpr const char* kBasicSettings = "基本設定";
inline constexpr const char* kPacingSettings = "転送ペース";

// Every setting, in the order they are listed.
const std::vector<Setting>& settingsTable();
// The setting of that name, or null.
const Setting* findSetting(std::string_view name);

// The line speed a text names: a number of KB/s or a preset's label (any case).
std::optional<int32_t> parseLineSpeed(const std::string& text);

struct SettingChange {
  std::string name;
  std::vector<std::string> words;
};

struct ApplyOutcome {
  bool success = false;
  // To show in order, each in its own box (the window) or line (the console).
  std::vector<SettingMessage> messages;
};

// A message on one line, as the console and the event lines tell it: "Error: TEXT", and an
// "Information" as its text alone.
std::string settingMessageText(const SettingMessage& message);

// Applies changes as one: every value is checked first and a bad one changes nothing; then the
// settings file is rewritten (what it held, with the changes; atomically), the values that act
// at once or after a network restart go into the running configuration, restartNetwork runs
// when port, speed or keywords changed, and values that need a restart of the node say so.
// Runs on the thread that may call restartNetwork (the user-interface task's). Without save the
// file is left as it is (it is where the changes came from).
ApplyOutcome applySettings(Configuration& configuration, const std::vector<SettingChange>& changes,
                           const std::string& settingsFile,
                           const std::function<bool()>& restartNetwork, bool save = true);
// The same for the running engine of a front end.
ApplyOutcome applySettings(UserInterfaceTask& ui, const std::vector<SettingChange>& changes);

// Reads the settings file again and applies what it holds that differs from the values in force,
// through applySettings (the file is not rewritten). Settings named in fixed (given on the
// command line for this run) keep their values. The first message says what changed ("speed 50
// (was 120)") or that nothing did; the file's bad values follow it, then the apply's messages.
// A file that cannot be read changes nothing.
ApplyOutcome reloadSettings(Configuration& configuration, const std::string& settingsFile,
                            const std::function<bool()>& restartNetwork,
                            const std::set<std::string>& fixed);
ApplyOutcome reloadSettings(UserInterfaceTask& ui, const std::set<std::string>& fixed);

// The values the next start would read: the settings file's, and those in force for anything the
// file lacks or when it cannot be read.
Configuration savedSettings(const Configuration& inForce, const std::string& settingsFile);

}  // namespace mivel
