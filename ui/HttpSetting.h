#pragma once

#include <optional>
#include <string>

#include "platform/InternetAddress.h"

namespace mivel {

// Where the web server listens, as the "http" setting and the --http option give it:
// "off", "PORT" (loopback), "ADDRESS:PORT", either followed by the word "remote", which alone
// lets the server listen on an address other than loopback. Port 0 takes any free port.
struct HttpSetting {
  bool enabled = false;
  InternetAddress endpoint;
  bool remote = false;

  // The setting's text in its one spelling ("off", "127.0.0.1:8080", "0.0.0.0:8080 remote").
  std::string text() const;
  bool loopback() const;
};

// The setting a text gives, or nothing when it is malformed.
std::optional<HttpSetting> parseHttpSetting(const std::string& text);
// Why a setting may not be used (malformed, or a non-loopback address without "remote"), or
// nothing when it may.
std::optional<std::string> httpSettingProblem(const std::string& text);

}  // namespace mivel
