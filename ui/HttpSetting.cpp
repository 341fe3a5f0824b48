/*
 * Turns the "http" setting's text into an HttpSetting and judges whether it may be used.
 * parseHttpSetting splits the text into words, takes the port after the last colon and resolves
 * any address before it, else uses loopback; httpSettingProblem builds on it to refuse a
 * non-loopback address that lacks the word "remote".
 */
#include "ui/HttpSetting.h"

#include <sstream>
#include <vector>

#include "platform/SocketException.h"
#include "values/Settings.h"

namespace mivel {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A listening port, or 0 for any free one.
std::optional<uint16_t> serverPort(const std::string& text) {
  // The text "0" is taken as port 0, any free port, before parsePort is asked.
  return text == "0" ? std::optional<uint16_t>(0) : parsePort(text);
}

}  // namespace

std::string HttpSetting::text() const {
  if (!enabled) return "off";
  return endpoint.toString() + (remote ? " remote" : "");
}

bool HttpSetting::loopback() const { return (endpoint.address() >> 24) == 127; }

std::optional<HttpSetting> parseHttpSetting(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  HttpSetting setting;
  // Empty text or "off" alone gives the default, disabled setting.
  if (words.empty() || (words.size() == 1 && words[0] == "off")) return setting;
  if (words.size() > 2 || (words.size() == 2 && words[1] != "remote")) return std::nullopt;
  setting.enabled = true;
  setting.remote = words.size() == 2;
  const std::string& where = words[0];
  const size_t colon = where.rfind(':');
  auto port = serverPort(colon == std::string::npos ? where : where.substr(colon + 1));
  if (!port) return std::nullopt;
  uint32_t address = kLoopback;
  if (colon != std::string::npos) {
    try {
      address = InternetAddress(where.substr(0, colon), 0).address();
    } catch (const HostResolutionError&) {
      return std::nullopt;
    }
  }
  setting.endpoint = InternetAddress(address, *port);
  return setting;
}

std::optional<std::string> httpSettingProblem(const std::string& text) {
  auto setting = parseHttpSetting(text);
  if (!setting) {
    return "the web server's address must be off, PORT or IPV4-ADDRESS:PORT, optionally "
           "followed by remote";
  }
  if (setting->enabled && !setting->loopback() && !setting->remote) {
    return "the web server listens on " + setting->endpoint.addressText() +
           ", which other hosts reach, only when the setting says so: " +
           setting->endpoint.toString() + " remote";
  }
  return std::nullopt;
}

}  // namespace mivel
