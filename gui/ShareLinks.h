#pragma once

#include <QString>
#include <vector>

#include "values/ShareLink.h"

class QMimeData;

namespace mivel {

class MessagePresenter;
class Requests;

// The links on the clipboard, one a line.
void copyLinks(const std::vector<ShareLink>& links);
// Adds the download a pasted or dropped link names; a malformed link or a refusal is shown in a
// box with the console's words. False when nothing was added.
bool downloadLink(Requests& requests, MessagePresenter& presenter, const QString& text);
// The share links a drop carries: its URLs of the scheme, else the lines of its text that are
// links. Empty when it carries none.
std::vector<QString> linksIn(const QMimeData& data);

}  // namespace mivel
