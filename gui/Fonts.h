#pragma once

#include <QFont>

namespace mivel {

// The lists' font family, as the window has always named it.
inline constexpr const char* kListFontFamily = "MS ゴシック";

// Maps the list font onto Japanese monospace fonts installed here, so that names render as
// glyphs. Call once, after the application object exists.
void installFontSubstitutions();
QFont listFont();

}  // namespace mivel
