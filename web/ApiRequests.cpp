/*
 * Reads the API's request bodies. Each parse function first checks the body's size and parses it
 * as a JSON object through parseJsonObject. It then takes its members out through member, textOf
 * and lineOf, and each of these throws BadRequest with a message naming what is wrong. Hash and
 * link texts go on to hashArgument and shareLinkArgument for their own checks.
 */
#include "web/ApiRequests.h"

#include <algorithm>


namespace mivel {

namespace {

// Both bounds count bytes, not characters, so a UTF-8 text with multibyte characters reaches them
// sooner.
constexpr size_t kMaxWords = 255;
constexpr size_t kMaxSource = 2048;

const nlohmann::json& member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw BadRequest(std::string("the body needs \"") + name + "\"");
  return *it;
}

const std::string& textOf(const nlohmann::json& value, const std::string& what) {
  if (!value.is_string()) throw BadRequest(what + " must be a text");
  return value.get_ref<const std::string&>();
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 include tab, CR and LF, so a text holding a tab or line break is refused;
    // bytes from 0x80 up pass, letting UTF-8 through.
    return byte < 0x20 || byte == 0x7F;
  });
}

// One line of text as typed, not blank: "no words given", "the words are longer than 255 bytes".
std::string lineOf(const nlohmann::json& request, const std::string& name, size_t longest) {
  const std::string text = textOf(member(request, name.c_str()), "\"" + name + "\"");
  const std::string the = "the " + name;
  // A text of spaces only counts as none given; an empty text is caught here too, before the
  // length check.
  if (text.find_first_not_of(' ') == std::string::npos) throw BadRequest("no " + name + " given");
  if (text.size() > longest) {
    throw BadRequest(the + (name == "words" ? " are" : " is") + " longer than " +
                     std::to_string(longest) + " bytes");
  }
  if (hasControlCharacter(text)) {
    throw BadRequest(the + (name == "words" ? " hold" : " holds") + " control characters");
  }
  return text;
}

}  // namespace

nlohmann::json parseJsonObject(std::string_view body) {
  if (body.size() > kMaxRequestBody) throw BadRequest("the body is too large");
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) throw BadRequest("the body is not JSON");
  if (!value.is_object()) throw BadRequest("the body must be a JSON object");
  return value;
}

std::string parseWordsRequest(std::string_view body) {
  return lineOf(parseJsonObject(body), "words", kMaxWords);
}

HashRequest parseHashRequest(std::string_view body) {
  const nlohmann::json request = parseJsonObject(body);
  HashRequest parsed{hashArgument(textOf(member(request, "hash"), "\"hash\"")), false};
  if (auto force = request.find("force"); force != request.end()) {
    if (!force->is_boolean()) throw BadRequest("\"force\" must be true or false");
    parsed.force = force->get<bool>();
  }
  return parsed;
}

DownloadRequest parseDownloadRequest(std::string_view body) {
  const nlohmann::json request = parseJsonObject(body);
  auto link = request.find("link");
  // With no link the body is read again as a hash request, so a body with neither member is
  // refused for lacking "hash", and a present "force" is still checked.
  if (link == request.end()) return {parseHashRequest(body).hash, std::nullopt};
  if (request.contains("hash")) throw BadRequest("give \"hash\" or \"link\", not both");
  return {std::nullopt, shareLinkArgument(textOf(*link, "\"link\""))};
}

std::string parseSourceRequest(std::string_view body) {
  return lineOf(parseJsonObject(body), "source", kMaxSource);
}

std::vector<SettingChange> parseSettingsRequest(std::string_view body) {
  std::vector<SettingChange> changes;
  const nlohmann::json request = parseJsonObject(body);
  // Keys come in the order nlohmann::json keeps them (sorted by name for its default object type),
  // not the order sent; an empty list gives a change with no words.
  for (const auto& [name, value] : request.items()) {
    SettingChange change{name, {}};
    const std::string what = "the value of " + name;
    if (value.is_array()) {
      for (const auto& word : value) change.words.push_back(textOf(word, what));
    } else {
      change.words.push_back(textOf(value, what));
    }
    changes.push_back(std::move(change));
  }
  // An empty object {} is refused rather than giving no changes.
  if (changes.empty()) throw BadRequest("no setting given");
  return changes;
}

}  // namespace mivel
