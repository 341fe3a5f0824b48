#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mivel {

// The checks of the options both executables take, so that both say the same: each gives the
// reason a text is refused, in the words that follow the option's name ("--port: 70000 is not
// a port from 1 to 65535"), or nothing when the text is good.
std::optional<std::string> portProblem(const std::string& text);
// An IPv4 address in dotted decimals (--address, --bind).
std::optional<std::string> addressProblem(const std::string& text);
// IP:PORT (--address-string).
std::optional<std::string> endpointProblem(const std::string& text);

// What a running node's help ends with: where commands come from.
inline constexpr const char* kUsageNote =
    "The node runs in FOLDER: --dir, else $STATE_DIRECTORY (a service), else\n"
    "$XDG_DATA_HOME/mivel (~/.local/share/mivel); the folder is made when missing.";

}  // namespace mivel
