/*
 * Builds version texts from the program name, the build's version macro and the protocol header's
 * name and version. versionText gives two newline-ended lines; versionLine gives one line with no
 * newline.
 */
#include "ui/Version.h"

#include "protocol/NyProtocolHeader.h"

namespace mivel {

const char* const kProgramVersion = MIVEL_VERSION;

namespace {
std::string protocolText() {
  return std::string("protocol ") + NyProtocolHeader::kName + ", version " +
         std::to_string(NyProtocolHeader::kVersion);
}
}  // namespace

std::string versionText(const std::string& program) {
  return program + " " + kProgramVersion + "\n" + protocolText() + "\n";
}

std::string versionLine(const std::string& program) {
  return program + " " + kProgramVersion + " (" + protocolText() + ")";
}

}  // namespace mivel
