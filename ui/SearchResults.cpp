/*
 * Turns a front end's search request into a UIRSearch reply. The request's words, mode and limit
 * become a KeySearch over the key table, taken in table order. Each key that survives the filters
 * is wrapped as a UIFileInformation row, and the reply carries the request's id. The Environment
 * overload supplies the running engine's key table, its configuration and a test against its
 * download list.
 */
#include "ui/SearchResults.h"

#include "cache/DownloadList.h"
#include "runtime/Environment.h"
#include "search/KeySearch.h"
#include "values/Configuration.h"

namespace mivel {

UIRSearch searchForFrontEnd(KeyTable& table, const UIQSearch& request,
                            const Configuration& configuration,
                            const DownloadingTest& downloading) {
  const KeySearch search{request.words(), request.mode(), request.limit()};
  FileRows rows;
  for (auto& key : searchKeys(table, search, WordOrder::kTableOrder)) {
    // A key that names this node's own address and listening port is skipped, so the node never
    // lists itself as a holder.
    if (key->key_address() == configuration.ownAddress() &&
        key->key_port() == configuration.listeningPort()) {
      continue;
    }
    // An empty test (the nullptr default) filters nothing.
    if (downloading && downloading(key->hash())) continue;
    rows.push_back(std::make_shared<UIFileInformation>(std::move(key)));
  }
  UIRSearch result;
  result.setId(request.id());
  result.setRows(std::move(rows));
  return result;
}

UIRSearch searchForFrontEnd(Environment& environment, const UIQSearch& request) {
  return searchForFrontEnd(environment.keyTable(), request, environment.configuration(),
                           [&environment](const NyKeyInformation::Hash& hash) {
                             // Without a download list, no file counts as downloading and no key
                             // is dropped.
                             return environment.hasDownloadList() &&
                                    environment.downloadList().find(hash) != nullptr;
                           });
}

}  // namespace mivel
