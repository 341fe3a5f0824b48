/*
 * Registers the search commands (search, unsearch, searches, keys), and registerNodeCommands
 * gathers every command group onto one console. Words are joined from the arguments by wordsOf,
 * which fails with the usage when there are none. printKeys prints the key table that both search
 * and keys produce. The lambdas hold the Requests by reference.
 */
#include <string>
#include <vector>

#include "console/Commands.h"
#include "platform/Hex.h"
#include "search/NyKeyInformation.h"
#include "ui/Requests.h"
#include "ui/TextFormat.h"

namespace mivel {

namespace {

// The words a command was given; without any, it fails with its usage.
std::string wordsOf(const Console::Arguments& args, const char* command) {
  // Joins the arguments into one string of words; no arguments give an empty string, which fails
  // with the command's usage.
  std::string words = Console::joined(args);
  if (words.empty()) throw CommandFailed(std::string("usage: ") + command + " WORDS");
  return words;
}

// The keys: a header, one row each, then a count.
void printKeys(const UIRSearch& result, std::ostream& out) {
  out << "hash\tname\tsize\tholder\tserved\n";
  for (const auto& row : result.rows()) {
    // Each row is dereferenced for its key, so every row of the result must carry one.
    const NyKeyInformation& key = *row->key();
    out << toHex(key.hash()) << '\t' << printableText(key.name()) << '\t' << sizeText(key.size())
        << '\t' << key.keyEndpoint().toString() << '\t' << key.ref_block() << '\n';
  }
  out << countText(result.rows().size(), "key", "keys") << "\n";
}

}  // namespace

void registerSearchCommands(Console& console, Requests& requests) {
  console.add(
      "search", "search WORDS         search the mesh for WORDS and list the keys known now",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        // Starts or keeps the search for the words, then prints the keys known at this moment;
        // keys that arrive later are not listed here.
        printKeys(requests.search(wordsOf(args, "search")), out);
      },
      "  A query goes out every three seconds until unsearch; the first keys found are told\n"
      "  as they arrive (\"found 3 keys for 'WORDS'\"). A name matches when it holds every word;\n"
      "  -word excludes; %HASH (32 hexadecimal digits) searches for one file.");
  console.add(
      "unsearch", "unsearch WORDS       stop searching the mesh for WORDS",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        const std::string words = wordsOf(args, "unsearch");
        requests.unsearch(words);
        out << "stopped searching: " << printableText(words) << "\n";
      });
  console.add(
      "searches", "searches             the words searched for now, with their keys",
      [&requests](const Console::Arguments&, std::ostream& out) {
        std::vector<std::string> words = requests.searchWords();
        out << "words\tkeys\n";
        for (const std::string& word : words) {
          // One keys request per word being searched, each built with keyQuery from that word;
          // only the number of rows is printed.
          out << printableText(word) << "\t" << requests.keys(keyQuery(word)).rows().size()
              << "\n";
        }
        out << countText(words.size(), "search", "searches") << "\n";
      });
  console.add(
      "keys", "keys WORDS           list the known keys matching WORDS (%HASH: by hash)",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        printKeys(requests.keys(keyQuery(wordsOf(args, "keys"))), out);
      },
      "  Rows: hash, name, size, the node holding the file, blocks it has served. Keys of this\n"
      "  node and of files already downloading are left out.");
}

// Registers the transfer, settings, mesh and search groups on the same console, in that order.
void registerNodeCommands(Console& console, Requests& requests) {
  registerTransferCommands(console, requests);
  registerSettingsCommands(console, requests);
  registerMeshCommands(console, requests);
  registerSearchCommands(console, requests);
}

}  // namespace mivel
