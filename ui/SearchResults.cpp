#include "ui/SearchResults.h"

#include "platform/Hex.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

KeyList runSearch(KeyTable& table, const UIQSearch& request) {
  const std::string& words = request.words();
  if (words.empty()) return {};
  try {
    switch (request.mode()) {
      case UIQSearch::kWords:
        return table.searchWords(words, request.limit());
      case UIQSearch::kTrip:
        return table.searchTrip(words, request.limit());
      case UIQSearch::kHash:
        return table.searchHash(fromHex(words), request.limit());
      default:
        return {};
    }
  } catch (const HexDecodeError&) {
    return {};
  }
}

}  // namespace

UIRSearch searchForFrontEnd(KeyTable& table, const UIQSearch& request,
                            const Configuration& configuration,
                            const DownloadingTest& downloading) {
  FileRows rows;
  for (auto& key : runSearch(table, request)) {
    if (key->key_address() == configuration.ownAddress() &&
        key->key_port() == configuration.listeningPort()) {
      continue;
    }
    if (downloading && downloading(key->hash())) continue;
    rows.push_back(std::make_shared<UIFileInformation>(std::move(key)));
  }
  UIRSearch result;
  result.setId(request.id());
  result.setRows(std::move(rows));
  return result;
}

}  // namespace mivel
