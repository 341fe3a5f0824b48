/*
 * Registers the settings commands: config lists every setting with its value, and set changes one
 * setting through the Requests. valueText renders a setting's words quoted and printable, so that
 * a value with blanks or an empty word stays readable. The help text of set lists the setting
 * names, taken from the settings table once at registration.
 */
#include <string>
#include <vector>

#include "console/Commands.h"
#include "ui/Requests.h"
#include "ui/SettingsChange.h"
#include "ui/TextFormat.h"

namespace mivel {

namespace {

std::string valueText(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    // Each word is quoted with quotedWord, then made printable, and the words are joined by single
    // spaces; an empty list gives an empty string.
    text += (text.empty() ? "" : " ") + printableText(quotedWord(word));
  }
  return text;
}

}  // namespace

void registerSettingsCommands(Console& console, Requests& requests) {
  console.add(
      "config", "config               every setting with its value",
      [&requests](const Console::Arguments&, std::ostream& out) {
        const std::vector<SettingRow> rows = requests.settings();
        out << "setting\tvalue\n";
        for (const SettingRow& row : rows) {
          out << row.setting->name << "\t" << valueText(row.value);
          // A third column appears only when the value saved for the next start differs from the
          // one in force.
          if (row.next != row.value) out << "\t(from the next start: " << valueText(row.next) << ")";
          out << "\n";
        }
        out << countText(rows.size(), "setting", "settings") << "\n";
      },
      "  Values in force; a value saved for the next start (a folder, or a port given with\n"
      "  --port for this run only) is shown beside it.");

  // Built once, when the commands are registered; the help of set lists the settings table as it
  // was then.
  std::string names;
  for (const Setting& setting : settingsTable()) names += (names.empty() ? "" : ", ") + setting.name;
  console.add(
      "set", "set NAME VALUE...    change a setting and save it to mivel.stt",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        if (args.size() < 2) throw CommandFailed("usage: set NAME VALUE... (config lists the names)");
        // One SettingChange: the first argument names the setting, and the rest become its values.
        ApplyOutcome outcome =
            requests.applySettings({SettingChange{args[0], {args.begin() + 1, args.end()}}});
        std::string text;
        for (const SettingMessage& message : outcome.messages) {
          // Every message is joined by newlines, whatever the outcome.
          text += (text.empty() ? "" : "\n") + settingMessageText(message);
        }
        // On failure the joined messages become the error, and nothing is written to out.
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
