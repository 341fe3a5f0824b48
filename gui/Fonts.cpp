/*
 * Registers fallback Japanese fonts for the list font family and builds that font with a monospace
 * style hint.
 */
#include "gui/Fonts.h"

#include <QStringList>

namespace mivel {

void installFontSubstitutions() {
  QFont::insertSubstitutions(QString::fromUtf8(kListFontFamily),
                             {"IPAGothic", "Noto Sans Mono CJK JP", "Noto Sans CJK JP"});
}

QFont listFont() {
  QFont font(QString::fromUtf8(kListFontFamily));
  font.setStyleHint(QFont::Monospace);
  return font;
}

}  // namespace mivel
