#pragma once

#include <string>
#include <string_view>

#include "protocol/WireBytes.h"

namespace mivel {

// Texts live inside the node as UTF-8 and cross the wire in the peers' multibyte code page.
// Every command converts through these.

// Our text in its wire form. A text that has no wire form throws CodePageError.
std::string toWireText(std::string_view utf8);

// A peer's text in our form. Bytes that are not valid in the code page make the command that
// carried them malformed: NyBadCommand.
std::string fromWireText(ByteView wire);

// The wire form of our text, refused with WireFormatError when longer than limit bytes.
// what names the field in the message.
std::string toWireText(std::string_view utf8, size_t limit, std::string_view what);

}  // namespace mivel
