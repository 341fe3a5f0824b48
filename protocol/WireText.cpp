/*
 * Converts text between the node's UTF-8 and the wire code page through the platform's multibyte
 * conversion, adding the command-level errors.
 */
#include "protocol/WireText.h"

#include "platform/CodePage.h"
#include "protocol/NyBadCommand.h"
#include "protocol/WireFormatError.h"

namespace mivel {

std::string toWireText(std::string_view utf8) {
  return toMultiByte(utf8);
}

std::string fromWireText(ByteView wire) {
  try {
    return fromMultiByte(textView(wire));
  } catch (const CodePageError& e) {
    throw NyBadCommand(e.message());
  }
}

std::string toWireText(std::string_view utf8, size_t limit, std::string_view what) {
  std::string wire = toMultiByte(utf8);
  // The limit applies to the converted bytes, whose count can differ from the UTF-8 input's.
  if (wire.size() > limit) {
    throw WireFormatError(std::string(what) + " is longer than " + std::to_string(limit) +
                          " bytes");
  }
  return wire;
}

}  // namespace mivel
