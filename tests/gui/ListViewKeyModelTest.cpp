/*
 * Tests ListViewKeyModel, the keyed table model under the list pages, directly and with QSignalSpy
 * on its signals. rows() builds items from key, text and size triples, with the size in column 1
 * as both text and numeric sort value. The tests check that merge() reports removals, insertions
 * and changed cells instead of a reset, and that persistent indexes follow their keys. They also
 * check text sorting by UTF-8 bytes, source order when unsorted, repeated keys kept apart, and the
 * prepare()/merge() split in which rows are readied against a snapshot of the model's content.
 */
#include <gtest/gtest.h>

#include <QPersistentModelIndex>
#include <QSignalSpy>

#include "gui/ListViewKeyModel.h"

namespace mivel {
namespace {

// One row to build: its key, its first-column text, and a size that becomes both the column 1 text
// and its sort value.
struct Given {
  const char* key;
  const char* text;
  double size;
};

std::vector<ListViewKeyItem> rows(std::initializer_list<Given> given) {
  std::vector<ListViewKeyItem> made;
  for (const Given& one : given) {
    // Rows are made with no object attached.
    ListViewKeyItem& row = made.emplace_back(one.key, nullptr);
    row.setColumn(0, one.text);
    // QString::number(3) gives the text "3" while 3.0 is kept for sorting, so a sort on column 1
    // compares numbers.
    row.setColumn(1, QString::number(one.size), one.size);
  }
  return made;
}

QStringList texts(const ListViewKeyModel& model) {
  QStringList shown;
  for (int row = 0; row < model.rowCount(); ++row) shown << model.row(row).text(0);
  return shown;
}

TEST(ListViewKeyModelTest, aMergeTellsTheViewOnlyWhatChangedAndMovesItsRows) {
  ListViewKeyModel model({"name", "size"});
  // Sorting before any row is present makes later merges place rows by ascending size: sizes 3, 1,
  // 2, 40 come in as b, c, a, d.
  model.sort(1);
  model.merge(rows({{"a", "a", 3}, {"b", "b", 1}, {"c", "c", 2}, {"d", "d", 40}}));
  ASSERT_EQ(texts(model), (QStringList{"b", "c", "a", "d"}));
  // A persistent index on a, at row 2, to see whether it follows its row through the merge.
  const QPersistentModelIndex selected = model.index(2, 0);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

  // c's text changes, d goes, e comes with the smallest size; a and b stay as they were.
  model.merge(rows({{"e", "e", 0}, {"a", "a", 3}, {"b", "b", 1}, {"c", "c2", 2}}));
  // e, with size 0, goes first; d is gone.
  EXPECT_EQ(texts(model), (QStringList{"e", "b", "c2", "a"}));
  EXPECT_EQ(reset.count(), 0);
  ASSERT_EQ(removed.count(), 1);
  // rowsRemoved carries parent, first and last; its first row, 3, is where d sat.
  EXPECT_EQ(removed[0][1].toInt(), 3) << "d's row";
  ASSERT_EQ(inserted.count(), 1);
  // rowsInserted's last minus first is 0, so a single row was inserted.
  EXPECT_EQ(inserted[0][2].toInt() - inserted[0][1].toInt(), 0) << "one row";
  ASSERT_EQ(changed.count(), 1);
  // dataChanged's top-left and bottom-right lie on the same row, so only c's row was reported.
  EXPECT_EQ(changed[0][0].toModelIndex().row(), changed[0][1].toModelIndex().row())
      << "c's row alone";
  // a moves from row 2 to row 3 because e was inserted above it.
  EXPECT_EQ(selected.row(), 3) << "a selected row follows its key";
  EXPECT_EQ(model.rowOf("a"), 3);

  // Sizes compare as numbers, descending on request; a merge keeps the direction.
  model.sort(1, Qt::DescendingOrder);
  EXPECT_EQ(texts(model), (QStringList{"a", "c2", "b", "e"}));
  // b's size rises to 100, which puts it first in descending order, and its sort role reads 100.0.
  model.merge(rows({{"e", "e", 0}, {"a", "a", 3}, {"b", "b", 100}, {"c", "c2", 2}}));
  EXPECT_EQ(texts(model), (QStringList{"b", "a", "c2", "e"}));
  EXPECT_EQ(model.index(0, 1).data(ListViewKeyModel::kSortRole), QVariant(100.0));
}

TEST(ListViewKeyModelTest, textSortsInTheOrderOfItsUtf8Bytes) {
  ListViewKeyModel model({"name", "size"});
  // Past U+FFFF a character takes two UTF-16 units that compare below U+E000..U+FFFF; its UTF-8
  // bytes, and its code point, come after them.
  model.merge(rows({{"1", "\U0001F600", 0},
                    {"2", "ｚ", 0},
                    {"3", "ab", 0},
                    {"4", "b", 0},
                    {"5", "a", 0},
                    {"6", "Z", 0},
                    {"7", "\uE000", 0}}));
  model.sort(0);
  // By UTF-8 bytes: Z (0x5A) precedes a, "ab" precedes "b", then U+E000, then the fullwidth z
  // (U+FF5A), then U+1F600.
  EXPECT_EQ(texts(model), (QStringList{"Z", "a", "ab", "b", "\uE000", "ｚ", "\U0001F600"}));
  model.sort(0, Qt::DescendingOrder);
  // Descending order reverses this, so the character past U+FFFF comes first.
  EXPECT_EQ(texts(model).first(), "\U0001F600");
}

// Without a sort, rows keep the order of the merged source, and two rows share the key x.
TEST(ListViewKeyModelTest, unsortedRowsFollowTheirSourceAndRepeatedKeysStayApart) {
  ListViewKeyModel model({"name", "size"});
  model.merge(rows({{"p", "p", 0}, {"x", "x first", 0}, {"q", "q", 0}, {"x", "x second", 0}}));
  EXPECT_EQ(texts(model), (QStringList{"p", "x first", "q", "x second"}));
  const QPersistentModelIndex second = model.index(3, 0);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

  // p, q and x reorder to match the new source, and the second x row takes the second new x row's
  // text, with no insertion and one dataChanged.
  model.merge(rows({{"x", "x first", 0}, {"q", "q", 0}, {"p", "p", 0}, {"x", "x later", 0}}));
  EXPECT_EQ(texts(model), (QStringList{"x first", "q", "p", "x later"}));
  EXPECT_EQ(inserted.count(), 0) << "a repeated key is the same row again";
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(second.row(), 3);
  EXPECT_EQ(second.data().toString(), "x later");

  // An empty merge removes every row and invalidates persistent indexes into them.
  model.merge({});
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_FALSE(second.isValid());
}

TEST(ListViewKeyModelTest, aRefreshReadiedAwayIsTakenAsReadiedOrByKeyWhenTheRowsMovedOn) {
  ListViewKeyModel model({"name", "size"});
  model.sort(1);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

  // The first rows come in one reset, in the order readied with them.
  auto fill = ListViewKeyModel::prepare(rows({{"a", "a", 3}, {"b", "b", 1}, {"c", "c", 2}}),
                                        model.content(), model.sortColumn(), model.sortOrder());
  model.merge(fill);
  EXPECT_EQ(texts(model), (QStringList{"b", "c", "a"}));
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(inserted.count(), 0);

  // Readied against these rows: the rows the model let go stay in the refresh, objects and all.
  auto fresh = rows({{"a", "a", 3}, {"b", "b2", 1}, {"c", "c", 2}});
  // c gets a new Object so the test can tell which object the model keeps after the merge.
  const auto kept = std::make_shared<Object>();
  fresh[2] = ListViewKeyItem("c", kept);
  fresh[2].setColumn(0, "c");
  fresh[2].setColumn(1, "2", 2.0);
  auto refresh = ListViewKeyModel::prepare(fresh, model.content(), 1);
  // Prepared against the same content as refresh, but merged after it, when that content has
  // already been replaced.
  auto stale = ListViewKeyModel::prepare(rows({{"d", "d", 0}, {"a", "a", 5}}), model.content(), 1);
  model.merge(refresh);
  EXPECT_EQ(texts(model), (QStringList{"b2", "c", "a"}));
  ASSERT_EQ(changed.count(), 1) << "b alone";
  EXPECT_EQ(model.row(model.rowOf("c")).object(), kept) << "an unchanged row takes its object";
  // After the merge the refresh holds rows the model let go; the one checked is the old b with its
  // former text.
  EXPECT_EQ(refresh.rows[1].text(0), "b") << "the row let go";

  // Readied before that refresh was taken: merged key by key all the same.
  model.merge(stale);
  // The stale refresh still applies key by key: d (size 0) before a (5), b removed, and no second
  // reset.
  EXPECT_EQ(texts(model), (QStringList{"d", "a"}));
  EXPECT_EQ(model.rowOf("a"), 1);
  EXPECT_EQ(model.rowOf("b"), -1);
  EXPECT_EQ(reset.count(), 1);
}

}  // namespace
}  // namespace mivel
