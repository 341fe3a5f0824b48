/*
 * Registers two console commands that read and change the settings through the user-interface
 * task. config walks the settings table and prints each setting's value in force, adding the value
 * saved in the settings file when the two differ. set hands one name and its values to
 * applySettings, then prints the returned messages or throws them as the failure. Both call
 * requireEngine before they touch the configuration.
 */
#include "ui/SettingsCommands.h"

#include "ui/ConsoleUserInterfaceTask.h"
#include "ui/SettingsChange.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

// Joins the words with single spaces, each passed through Console::quoted and then printableText;
// an empty list gives an empty text.
std::string valueText(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + printableText(Console::quoted(word));
  }
  return text;
}

std::string messageText(const SettingMessage& message) {
  std::string text = message.text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // A message titled "Information" is shown as its bare text; any other title is put in front, as
  // "Title: text".
  return message.title == "Information" ? text : message.title + ": " + text;
}

}  // namespace

void registerSettingsCommands(Console& console, ConsoleUserInterfaceTask& ui) {
  console.add(
      "config", "config               every setting with its value",
      [&ui](const Console::Arguments&, std::ostream& out) {
        ui.requireEngine();
        const Configuration& configuration = ui.configuration();
        // The values that wait for the next start are shown beside those in force.
        const Configuration saved = savedSettings(configuration, configuration.settingsFile());
        out << "setting\tvalue\n";
        for (const Setting& setting : settingsTable()) {
          const auto now = setting.value(configuration);
          out << setting.name << "\t" << valueText(now);
          const auto next = setting.value(saved);
          // The values compare as whole word lists, so only a setting whose saved value differs
          // gets the extra column.
          if (next != now) out << "\t(from the next start: " << valueText(next) << ")";
          out << "\n";
        }
        out << countText(settingsTable().size(), "setting", "settings") << "\n";
      },
      "  Values in force; a value saved for the next start (a folder, or a port given with\n"
      "  --port for this run only) is shown beside it.");

  // The names are gathered once, when the commands are registered, for the help text of set.
  std::string names;
  for (const Setting& setting : settingsTable()) names += (names.empty() ? "" : ", ") + setting.name;
  console.add(
      "set", "set NAME VALUE...    change a setting and save it to mivel.stt",
      [&ui](const Console::Arguments& args, std::ostream& out) {
        if (args.size() < 2) throw CommandFailed("usage: set NAME VALUE... (config lists the names)");
        ui.requireEngine();
        ApplyOutcome outcome =
            applySettings(ui, {SettingChange{args[0], {args.begin() + 1, args.end()}}});
        std::string text;
        for (const SettingMessage& message : outcome.messages) {
          text += (text.empty() ? "" : "\n") + messageText(message);
        }
        if (!outcome.success) throw CommandFailed(text);
        out << text << "\n";
      },
      "  Names: " + names +
          ".\n"
          "  port 1 to 65535; speed in KB/s (1 to 65535) or a preset: T3, FTTH 10M (1000),\n"
          "  ADSL 50M (500), ADSL 1.5M-24M (120), CATV (50), PHS 128Kbps (15); groups three\n"
          "  words (quote one with blanks as 'a b', an empty one as ''); down, up and cache an\n"
          "  existing folder. Port, speed and groups restart the network at once; folders are\n"
          "  used from the next start. A bad value changes nothing.");
}

}  // namespace mivel
