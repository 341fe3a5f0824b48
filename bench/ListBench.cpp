// The window's lists at the sizes a busy node reaches: the search page with 30,000 keys and the
// cache page with 5,000 entries, offscreen. Each figure is printed beside the same-run time of
// a bare model reset of the same rows (a plain table model of strings, reset in one go, under
// a plain tree view), so that the ratios compare across machines:
//  - fill: the rows merged into an empty list and laid out (the rows were built and readied
//    beforehand, as the page does on a worker thread; those times are printed on their own);
//  - refresh: the same rows again with 1 % of them changed, with a row selected, readied on
//    the worker and taken on the window's thread;
//  - sort: a click on the size column;
//  - memory: heap the list holds (its rows, model and view), against the bare model's (glibc's
//    count, which a sanitizer's allocator bypasses), and the resident size it added;
//  - the web API's /api/keys over the same keys, through the functions its handler calls (rows
//    copied out of the search answer, windowed, written out): the default window of 200 rows,
//    and a follower's answer (since=REV) after 1 % of the keys changed, its bytes beside the
//    full answer's; beside the bare reset and the whole list written out unpaged.
//
//   list_bench [--keys N] [--cache N]
#include <malloc.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Resident.h"
#include "gui/FileRowColumns.h"
#include "gui/SortListView.h"
#include "platform/Md5.h"
#include "ui/UIFileInformation.h"
#include "ui/UIRSearch.h"
#include "web/ApiLists.h"

namespace mivel {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Heap bytes in use: unlike the resident size, it falls again when memory is freed, so that the
// two lists measured one after the other do not share pages.
long heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

double megabytes(long bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The reference: every cell a string, the size kept for sorting, reset in one go.
class BareModel : public QAbstractTableModel {
 public:
  struct Row {
    std::vector<QString> cells;
    uint64_t size = 0;
  };
  explicit BareModel(int columns) : columns_(columns) {}
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : columns_;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return rows_[index.row()].cells[index.column()];
  }
  void reset(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  void sortBySize() {
    beginResetModel();
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const Row& a, const Row& b) { return a.size < b.size; });
    endResetModel();
  }

 private:
  int columns_;
  std::vector<Row> rows_;
};

std::vector<std::shared_ptr<UIFileInformation>> files(int count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::shared_ptr<UIFileInformation>> made;
  for (int i = 0; i < count; ++i) {
    auto file = std::make_shared<UIFileInformation>();
    const std::string name = "artist" + std::to_string(i % 300) + " album" +
                             std::to_string(i % 1000) + " track" + std::to_string(i) +
                             (i % 3 == 0 ? ".mp3" : ".avi");
    file->setName(name);
    file->setSize(generator() % 700000000);
    file->setRefBlock(generator() % 5000);
    const auto hash = md5(name);
    NyKeyInformation::Hash bytes{};
    std::copy_n(hash.begin(), bytes.size(), bytes.begin());
    file->setHash(bytes);
    made.push_back(std::move(file));
  }
  return made;
}

void ratio(const char* what, double ms, double bareMs) {
  std::printf("  %-34s %9.1f ms   bare reset %8.1f ms   ratio %5.2f\n", what, ms, bareMs,
              bareMs > 0 ? ms / bareMs : 0.0);
}

// One list: fill, refresh with 1 % changed, sort by size; each against the bare model. Answers
// the time of the bare reset.
double measure(
    const char* title, int count, int sizeColumn, const QStringList& columns,
    const std::function<ListViewKeyItem(const std::shared_ptr<UIFileInformation>&)>& make) {
  std::printf("%s: %d rows\n", title, count);
  const auto sources = files(count, static_cast<uint32_t>(count));

  auto start = Clock::now();
  std::vector<ListViewKeyItem> rows;
  rows.reserve(sources.size());
  for (const auto& file : sources) rows.push_back(make(file));
  const double buildMs = millisecondsSince(start);
  std::vector<BareModel::Row> bareRows;
  for (const ListViewKeyItem& row : rows) {
    BareModel::Row& bare = bareRows.emplace_back();
    for (int column = 0; column < columns.size(); ++column) bare.cells.push_back(row.text(column));
    bare.size = static_cast<uint64_t>(std::get<double>(row.sortKey(sizeColumn)));
  }

  // The bare reference first, in its own view.
  long before = heapBytes();
  long residentBefore = bench::residentKib();
  auto bareModel = std::make_unique<BareModel>(static_cast<int>(columns.size()));
  auto bareView = std::make_unique<QTreeView>();
  bareView->setUniformRowHeights(true);
  bareView->setModel(bareModel.get());
  bareView->resize(900, 560);
  bareView->show();
  QCoreApplication::processEvents();
  std::vector<BareModel::Row> bareCopy = bareRows;
  start = Clock::now();
  bareModel->reset(std::move(bareCopy));
  QCoreApplication::processEvents();
  const double bareFillMs = millisecondsSince(start);
  const long bareBytes = heapBytes() - before;
  const long bareResident = bench::residentKib() - residentBefore;
  bareCopy = bareRows;
  start = Clock::now();
  bareModel->reset(std::move(bareCopy));
  QCoreApplication::processEvents();
  const double bareResetMs = millisecondsSince(start);
  start = Clock::now();
  bareModel->sortBySize();
  QCoreApplication::processEvents();
  const double bareSortMs = millisecondsSince(start);
  bareView.reset();
  bareModel.reset();
  bareRows.clear();
  bareRows.shrink_to_fit();

  before = heapBytes();
  residentBefore = bench::residentKib();
  SortListView list(columns);
  list.resize(900, 560);
  list.show();
  QCoreApplication::processEvents();
  // The page readies a refresh on its worker (keys, digests, what changed); the window's
  // thread only takes it.
  std::vector<ListViewKeyItem> copy = rows;
  start = Clock::now();
  ListViewKeyModel::Refresh fillRefresh = ListViewKeyModel::prepare(
      std::move(copy), list.rows().content(), list.rows().sortColumn(), list.rows().sortOrder());
  const double fillPrepareMs = millisecondsSince(start);
  start = Clock::now();
  list.rows().merge(fillRefresh);
  QCoreApplication::processEvents();
  const double fillMs = millisecondsSince(start);
  fillRefresh = {};
  const long listBytes = heapBytes() - before;
  const long listResident = bench::residentKib() - residentBefore;

  // 1 % of the rows change a cell that is not sorted by; one row is selected and current.
  const int chosen = count / 2;
  const QString chosenKey = list.rows().row(chosen).key();
  list.selectWhere([&](const ListViewKeyItem& row) { return row.key() == chosenKey; });
  list.setCurrentIndex(list.rows().index(chosen, 0));
  std::vector<ListViewKeyItem> changed = rows;
  const int step = 100;
  for (size_t i = 0; i < changed.size(); i += step) {
    changed[i].setColumn(0, changed[i].text(0) + " (2)");
  }
  start = Clock::now();
  ListViewKeyModel::Refresh refresh = ListViewKeyModel::prepare(
      std::move(changed), list.rows().content(), list.rows().sortColumn(), list.rows().sortOrder());
  const double refreshPrepareMs = millisecondsSince(start);
  start = Clock::now();
  list.rows().merge(refresh);
  QCoreApplication::processEvents();
  const double refreshMs = millisecondsSince(start);
  // The rows let go are freed on a worker in the window.
  refresh = {};
  const std::vector<ListViewKeyItem> selected = list.selectedRows();
  const bool kept = selected.size() == 1 && selected[0].key() == chosenKey &&
                    list.rows().row(list.currentIndex().row()).key() == chosenKey;

  start = Clock::now();
  list.clickColumn(sizeColumn);
  QCoreApplication::processEvents();
  const double sortMs = millisecondsSince(start);

  std::printf("  %-34s %9.1f ms   (on a worker thread in the window)\n", "build the rows", buildMs);
  std::printf("  %-34s %9.1f ms   (on the worker)\n", "ready the fill", fillPrepareMs);
  std::printf("  %-34s %9.1f ms   (on the worker)\n", "ready the refresh", refreshPrepareMs);
  ratio("fill (window thread)", fillMs, bareFillMs);
  ratio("refresh, 1 % changed (window th.)", refreshMs, bareResetMs);
  std::printf("  %-34s %s\n", "selection and current row kept", kept ? "yes" : "NO");
  ratio("sort by size", sortMs, bareSortMs);
  std::printf("  %-34s %+9.1f MB   bare reset %+8.1f MB\n", "heap added", megabytes(listBytes),
              megabytes(bareBytes));
  // Pages freed by the bare reference may be reused by the list: the heap figure is the fair one.
  std::printf("  %-34s %+9.1f MB   bare reset %+8.1f MB\n", "resident size added",
              megabytes(listResident * 1024), megabytes(bareResident * 1024));
  return bareResetMs;
}

// One call of /api/keys as its handler makes it: the found keys copied into rows, the window
// cut (and followed, with since), the answer written out. Answers the answer's bytes.
size_t keysCall(const UIRSearch& found, const std::multimap<std::string, std::string>& params,
                ListRevisions& revisions, nlohmann::json* out = nullptr) {
  const ListWindow window = parseListWindow<KeyRow>(params, &revisions);
  std::vector<KeyRow> rows = keyRows(found);
  nlohmann::json answer = listJson(rows, window, &revisions, "words\nartist");
  const size_t bytes = jsonText(answer).size();
  if (out != nullptr) *out = std::move(answer);
  return bytes;
}

// The fastest of a few runs: one call is too short for one timing to mean much.
template <class Call>
double fastestMs(int runs, Call&& call) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    call();
    best = std::min(best, millisecondsSince(start));
  }
  return best;
}

void measureApi(int count, double bareResetMs) {
  std::printf("web API /api/keys: %d keys\n", count);
  UIRSearch found;
  found.setRows(files(count, static_cast<uint32_t>(count)));
  ListRevisions revisions;
  constexpr int kRuns = 5;

  size_t windowBytes = 0;
  const double windowMs = fastestMs(kRuns, [&] {
    windowBytes = keysCall(found, {{"limit", "200"}}, revisions);
  });
  size_t wholeBytes = 0;
  const double wholeMs = fastestMs(kRuns, [&] { wholeBytes = jsonText(toJson(found)).size(); });

  // A follower holds the window, then 1 % of the keys change (every hundredth one's name).
  nlohmann::json first;
  keysCall(found, {{"since", "0"}}, revisions, &first);
  const std::string held = first["revision"].get<std::string>();
  for (size_t i = 0; i < found.rows().size(); i += 100) {
    UIFileInformation& file = *found.rows()[i];
    file.setName(file.name() + " (2)");
  }
  size_t syncBytes = 0;
  size_t changedRows = 0;
  // Each call after the first finds nothing new to revise: the same work, the same answer.
  const double syncMs = fastestMs(kRuns, [&] {
    nlohmann::json answer;
    syncBytes = keysCall(found, {{"since", held}}, revisions, &answer);
    changedRows = 0;
    for (const auto& row : answer["keys"]) changedRows += row.is_object() ? 1 : 0;
  });
  size_t fullBytes = 0;
  const double fullMs = fastestMs(kRuns, [&] {
    fullBytes = keysCall(found, {{"since", "0"}}, revisions);
  });

  std::printf("  %-34s %9.1f ms   bare reset %8.1f ms   ratio %5.2f   (goal <= 20 ms)\n",
              "limit=200", windowMs, bareResetMs, bareResetMs > 0 ? windowMs / bareResetMs : 0.0);
  std::printf("  %-34s %9.1f ms   %zu bytes\n", "  the whole list unpaged", wholeMs, wholeBytes);
  std::printf("  %-34s %9zu bytes\n", "  limit=200 answer", windowBytes);
  std::printf("  %-34s %9.1f ms   full answer %6.1f ms\n", "since=REV, 1 % changed", syncMs,
              fullMs);
  std::printf(
      "  %-34s %9zu bytes   full answer %6zu bytes   ratio %5.3f   (goal <= 0.1)\n", "  its bytes",
      syncBytes, fullBytes,
      fullBytes > 0 ? static_cast<double>(syncBytes) / static_cast<double>(fullBytes) : 0.0);
  std::printf("  %-34s %9zu of 200\n", "  rows sent whole", changedRows);
}

}  // namespace
}  // namespace mivel

int main(int argc, char** argv) {
  int keys = 30000;
  int cache = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--keys") == 0)
      keys = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--cache") == 0)
      cache = std::atoi(argv[i + 1]);
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  using namespace mivel;
  const double bareResetMs =
      measure("search page", keys, 1, {"ファイル", "サイズ", "人気度", "タイプ", " "},
              [](const std::shared_ptr<UIFileInformation>& file) { return makeFileRow(file); });
  measure("cache page", cache, 1, {"ファイル", "サイズ", "率", "人気度", "タイプ", " "},
          [](const std::shared_ptr<UIFileInformation>& file) {
            ListViewKeyItem row(QString::fromStdString(file->name()), nullptr);
            setNameColumn(row, 0, file->name());
            setSizeColumn(row, 1, file->size());
            row.setColumn(2, "100%", 100u);
            setFileColumns(row, 3, *file);
            return row;
          });
  measureApi(keys, bareResetMs);
  return 0;
}
