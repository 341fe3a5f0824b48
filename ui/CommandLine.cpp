/*
 * Turns the parsers' verdicts into the refusal texts of the command-line options. Each check gives
 * nothing when the text parses, and otherwise the text followed by the form it should take. The
 * endpoint check catches the parser's Exception to build that text.
 */
#include "ui/CommandLine.h"

#include "platform/Exception.h"
#include "protocol/NyNodeAddress.h"
#include "values/Settings.h"

namespace mivel {

std::optional<std::string> portProblem(const std::string& text) {
  if (parsePort(text)) return std::nullopt;
  return text + " is not a port from 1 to 65535";
}

std::optional<std::string> addressProblem(const std::string& text) {
  if (parseIPv4(text)) return std::nullopt;
  return text + " is not an IPv4 address (such as 192.0.2.7)";
}

std::optional<std::string> endpointProblem(const std::string& text) {
  try {
    parseAddressAndPort(text);
    return std::nullopt;
  } catch (const Exception&) {
    return text + " is not IP:PORT (such as 192.0.2.7:3129)";
  }
}

}  // namespace mivel
