// Search texts as users type them and other nodes send them, run against a small key table with
// names from the input. Whatever the text, the words match literally: a word search finds
// exactly the keys whose names hold every word and none of the "-"words (character by character,
// ASCII letters in either case, as LIKE compares), up to the limit; a trip search finds that
// trip; a hash search that hash among the keys still alive.

#include <algorithm>
#include <cctype>
#include <set>

#include "FuzzTarget.h"
#include "cache/LikePattern.h"
#include "platform/Hex.h"
#include "runtime/Log.h"
#include "runtime/SemaphoreResource.h"
#include "search/KeySearch.h"

using namespace mivel;

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The characters LIKE compares: UTF-8 read as SQLite reads it, leniently (a stray continuation
// byte is a character of its own, a bad sequence one U+FFFD), with ASCII letters folded. A word
// is matched by characters, never by a byte inside a character.
std::vector<uint32_t> likeCharacters(std::string_view text) {
  static constexpr uint8_t kLeadBits[64] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
      0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
      0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
      0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  std::vector<uint32_t> characters;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c = static_cast<uint8_t>(text[i++]);
    if (c >= 0xc0) {
      c = kLeadBits[c - 0xc0];
      while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xc0) == 0x80) {
        c = (c << 6) + (0x3f & static_cast<uint8_t>(text[i++]));
      }
      if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    if (c < 0x80) c = static_cast<uint32_t>(std::tolower(static_cast<int>(c)));
    characters.push_back(c);
  }
  return characters;
}

bool holds(const std::string& name, std::string_view word) {
  const std::vector<uint32_t> in = likeCharacters(name);
  const std::vector<uint32_t> wanted = likeCharacters(word);
  // An empty word is in every name, the empty one too.
  return wanted.empty() ||
         std::search(in.begin(), in.end(), wanted.begin(), wanted.end()) != in.end();
}

bool wordsMatch(const std::string& name, std::string_view text) {
  for (std::string_view word : searchWords(text)) {
    const bool excluded = word.front() == '-';
    if (excluded == holds(name, excluded ? word.substr(1) : word)) return false;
  }
  return true;
}

// Whether the text is the hash in hexadecimal, either case.
bool isHash(const std::string& text, std::span<const uint8_t> hash) {
  static const char* digits = "0123456789abcdef";
  if (text.size() != hash.size() * 2) return false;
  std::string low = lowered(text);
  for (size_t i = 0; i < hash.size(); ++i) {
    if (low[2 * i] != digits[hash[i] >> 4] || low[2 * i + 1] != digits[hash[i] & 15]) return false;
  }
  return true;
}

KeyTable& table() {
  static SemaphoreResource locks;
  static KeyTable* keys = [] {
    logs::setDirectory(fuzz::scratchFolder());
    locks.create(0);
    return new KeyTable((fuzz::scratchFolder() / "keytable.db").string(), locks, 0);
  }();
  return *keys;
}

std::string textWithoutZeros(std::vector<uint8_t> bytes) {
  // SQLite ends a text at a zero byte; such names are not what this target looks at.
  std::replace(bytes.begin(), bytes.end(), uint8_t{0}, uint8_t{' '});
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  KeyList stored;
  const size_t count = input.byte() % 12;
  for (size_t i = 0; i < count; ++i) {
    auto key = std::make_shared<NyKeyInformation>();
    try {
      key->setName(textWithoutZeros(input.shortBytes()));
      key->setTrip(textWithoutZeros(input.bytes(input.byte() % 12)));
    } catch (const Exception&) {
      // No key holds a name without a wire form: keys come from the wire.
      continue;
    }
    key->setHash(Bytes(16, static_cast<uint8_t>(input.byte() % 4)));
    key->setTimer(input.flag() ? 100 : 0);
    key->setSize(static_cast<uint32_t>(i));
    stored.push_back(key);
  }
  const uint8_t mode = input.byte() % 4;
  const WordOrder order = input.flag() ? WordOrder::kRandomCut : WordOrder::kTableOrder;
  const uint32_t limit = input.byte() % 16;
  const std::string text = input.text(input.remaining());

  KeyTable& keys = table();
  keys.clear();
  keys.addKeyArray(stored);
  // A later key of the same hash replaces the earlier one.
  std::vector<std::shared_ptr<NyKeyInformation>> rows;
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    bool replaced = std::any_of(rows.begin(), rows.end(),
                                [&](const auto& row) { return row->hash() == (*it)->hash(); });
    if (!replaced) rows.push_back(*it);
  }
  FUZZ_CHECK(keys.length() == rows.size());

  // Mode 3 reads the text as a keyword from another node does.
  const KeySearch search = mode == 3 ? keywordSearch(text, limit) : KeySearch{text, mode, limit};
  const KeyList found = searchKeys(keys, search, order);

  std::set<size_t> matching;
  for (size_t i = 0; i < rows.size(); ++i) {
    const NyKeyInformation& row = *rows[i];
    bool match = false;
    if (search.words.empty()) {
      match = false;
    } else if (search.mode == kTripSearch) {
      match = row.trip() == search.words;
    } else if (search.mode == kHashSearch) {
      match = row.timer() != 0 && isHash(search.words, row.hash());
    } else if (KeyTable::rejected(search.words)) {
      match = false;
    } else if (search.words.front() == '%' && (search.words.size() - 1) % 2 == 0) {
      match = row.timer() != 0 && isHash(search.words.substr(1), row.hash());
    } else {
      match = wordsMatch(row.name(), search.words);
    }
    if (match) matching.insert(i);
  }

  FUZZ_CHECK(found.size() == std::min<size_t>(matching.size(), limit));
  std::set<size_t> seen;
  for (const auto& key : found) {
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const auto& r) { return r->hash() == key->hash(); });
    FUZZ_CHECK(row != rows.end());
    const size_t index = static_cast<size_t>(row - rows.begin());
    FUZZ_CHECK(matching.count(index) == 1);
    FUZZ_CHECK(seen.insert(index).second);
    FUZZ_CHECK(key->name() == (*row)->name());
  }
  return 0;
}
