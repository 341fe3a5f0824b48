/*
 * Handles share links on the clipboard and in drops. copyLinks joins the formatted links one per
 * line, downloadLink passes a link's argument to Requests::download through attempt, and linksIn
 * picks the links out of MIME data.
 */
#include "gui/ShareLinks.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include "gui/MessagePresenter.h"
#include "ui/Requests.h"

namespace mivel {

void copyLinks(const std::vector<ShareLink>& links) {
  QString text;
  for (const ShareLink& link : links) {
    text += (text.isEmpty() ? "" : "\n") + QString::fromStdString(formatShareLink(link));
  }
  // An empty list, or one whose links all format to nothing, leaves the clipboard untouched.
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

bool downloadLink(Requests& requests, MessagePresenter& presenter, const QString& text) {
  return attempt(presenter,
                 [&] { requests.download(shareLinkArgument(text.trimmed().toStdString())); });
}

std::vector<QString> linksIn(const QMimeData& data) {
  std::vector<QString> links;
  // A URL is handed over encoded as it was written, so that the name's escapes stay.
  for (const QUrl& url : data.urls()) {
    const QString text = QString::fromUtf8(url.toEncoded());
    if (looksLikeShareLink(text.toStdString())) links.push_back(text);
  }
  // URLs take precedence: text is read only when no URL was a share link.
  if (!links.empty() || !data.hasText()) return links;
  for (const QString& line : data.text().split('\n', Qt::SkipEmptyParts)) {
    // Each line is tested as it stands but stored trimmed.
    if (looksLikeShareLink(line.toStdString())) links.push_back(line.trimmed());
  }
  return links;
}

}  // namespace mivel
