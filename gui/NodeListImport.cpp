#include "gui/NodeListImport.h"

#include <QUrl>

#include "platform/Exception.h"

namespace mivel {

std::string nodeListPath(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) throw Exception("no node list given");
  const QUrl url(trimmed);
  // A single letter before ":" would be a drive of another system, not a scheme.
  if (url.isValid() && url.scheme().size() > 1) {
    if (!url.isLocalFile()) throw Exception("only files can be read: " + trimmed.toStdString());
    return url.toLocalFile().toStdString();
  }
  return trimmed.toStdString();
}

}  // namespace mivel
