/*
 * Reads and writes share link texts: the scheme, a '?', then '&'-separated key=value fields.
 * formatShareLink writes h, s and, when there is a name, n, percent-encoding every byte outside
 * the unreserved set. parseShareLink trims blanks, checks the scheme, drops any fragment, collects
 * h, s and n, then validates each in that order, throwing ShareLinkError with the offending text
 * quoted through shown. The helpers in the unnamed namespace serve both directions.
 */
#include "values/ShareLink.h"

#include <charconv>
#include <optional>

#include "platform/Hex.h"

namespace mivel {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Strips spaces, tabs, CR and LF at both ends: "  x \n" gives "x", and a text of blanks alone
// gives an empty view, which startsWithScheme then refuses on its size.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool startsWithScheme(std::string_view text) {
  if (text.size() < kShareLinkScheme.size()) return false;
  for (size_t i = 0; i < kShareLinkScheme.size(); ++i) {
    // Schemes are case-insensitive.
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kShareLinkScheme[i]) return false;
  }
  return true;
}

// A field's value as an error message may quote it: printable ASCII, not too long.
std::string shown(std::string_view text) {
  std::string out;
  // Each byte outside 0x20 to 0x7e, including every byte of a multi-byte UTF-8 character, becomes
  // '?'; past 40 bytes "..." marks the cut.
  for (char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return text.size() > 40 ? out + "..." : out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "a%4", i + 2 equals the size, so high and low stay
    // -1 and the escape is refused instead of reading past the end.
    const bool whole = i + 2 < text.size();
    const int high = whole ? hexDigit(text[i + 1]) : -1;
    const int low = whole ? hexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      throw ShareLinkError("bad %-escape in the name: " + shown(text.substr(i, 3)) +
                           " (a % takes two hexadecimal digits)");
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Whether the bytes are UTF-8 without control characters: what a file name may hold.
bool plainUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // The lead byte gives the length: 110xxxxx two, 1110xxxx three, 11110xxx four; a stray
    // continuation byte or 11111xxx gives 0 and fails.
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask keeps the lead byte's payload bits (0x1f, 0x0f or 0x07): for C3 A9, code becomes 3
    // << 6 | 0x29 = 0xE9.
    uint32_t code = length == 1 ? c : c & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode's end are not UTF-8.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    if (code >= 0x80 && code < 0xa0) return false;  // C1 controls
    i += length;
  }
  return true;
}

}  // namespace

bool looksLikeShareLink(std::string_view text) {
  return startsWithScheme(trimmed(text));
}

std::string formatShareLink(const ShareLink& link) {
  std::string text =
      std::string(kShareLinkScheme) + "?h=" + toHex(link.hash) + "&s=" + std::to_string(link.size);
  // An empty name writes no n= field, and parseShareLink reads an absent or empty n= back as an
  // empty name, so the round trip holds.
  if (link.name.empty()) return text;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  text += "&n=";
  for (char c : link.name) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      text += c;
    } else {
      text += '%';
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xf];
    }
  }
  return text;
}

ShareLink parseShareLink(std::string_view given) {
  std::string_view text = trimmed(given);
  if (!startsWithScheme(text)) {
    throw ShareLinkError("not a share link: " + shown(text) + " (one starts with mivel:?)");
  }
  text.remove_prefix(kShareLinkScheme.size());
  if (text.empty() || text.front() != '?') {
    throw ShareLinkError("not a share link: mivel: is followed by ? and its fields");
  }
  text.remove_prefix(1);
  // What follows a # is a fragment, not part of the fields: a # in a name is written %23.
  text = text.substr(0, text.find('#'));

  std::optional<std::string_view> hash, size, name;
  while (!text.empty()) {
    const size_t end = text.find('&');
    std::string_view field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t equals = field.find('=');
    const std::string_view key = field.substr(0, equals);
    // A field with no = keeps the whole field as key and an empty value, so a bare "h" counts as
    // an empty hash and fails the length check.
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
    std::optional<std::string_view>* slot = key == "h"   ? &hash
                                            : key == "s" ? &size
                                            : key == "n" ? &name
                                                         : nullptr;
    if (!slot) continue;
    // Only the three known keys are checked for repeats; an unknown key may appear any number of
    // times.
    if (*slot) throw ShareLinkError("the link gives " + std::string(key) + "= twice");
    *slot = value;
  }

  ShareLink link;
  if (!hash) throw ShareLinkError("the link names no file: it has no hash (h=)");
  // The length is checked first; a decode error is swallowed and leaves hash empty, which the next
  // test turns into the malformed-hash message.
  if (hash->size() == 32) {
    try {
      link.hash = fromHex(*hash);
    } catch (const HexDecodeError&) {
    }
  }
  if (link.hash.size() != 16) {
    throw ShareLinkError("malformed hash in the link: h=" + shown(*hash) +
                         " (the file's MD5 as 32 hexadecimal digits)");
  }
  if (!size) throw ShareLinkError("the link gives no size (s=)");
  const char* end = size->data() + size->size();
  auto [stop, error] = std::from_chars(size->data(), end, link.size);
  // from_chars rejects a leading '+', blanks and values above 2^64 - 1 (result_out_of_range); stop
  // != end rejects trailing text such as "12kb".
  if (size->empty() || error != std::errc() || stop != end) {
    throw ShareLinkError("the size in the link is not a number: s=" + shown(*size) +
                         " (the file's bytes in decimal digits)");
  }
  if (name) {
    // Decoding comes before the UTF-8 test, so escapes such as %00 or the overlong %C0%80 are
    // refused by plainUtf8.
    link.name = percentDecoded(*name);
    if (!plainUtf8(link.name)) {
      throw ShareLinkError("the name in the link is not UTF-8 text without control characters");
    }
  }
  return link;
}

}  // namespace mivel
