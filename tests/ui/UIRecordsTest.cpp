/*
 * Tests the byte forms of the front-end records: the request header, the UIQSearch payload,
 * UIFileInformation rows, UIRSearch result lists and UINodeDetails rows. It also tests how a row
 * derives its extension and block rate and how rows sort. The helpers build big-endian fields and
 * turn a parse failure into its message text, so each case compares plain strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Md5.h"
#include "ui/UIFileInformation.h"
#include "ui/UINodeDetails.h"
#include "ui/UIQSearch.h"
#include "ui/UIRSearch.h"

namespace mivel {
namespace {

// Most significant byte first, so 7 becomes 00 00 00 07.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns the parse failure's message, or an empty string when parsing succeeded.
std::string failureOf(UIRequestCommand& request, const Bytes& bytes) {
  try {
    request.parse(bytes);
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

std::shared_ptr<UIFileInformation> row(const std::string& name, uint32_t size,
                                       uint32_t refBlock = 0) {
  auto r = std::make_shared<UIFileInformation>();
  r->setName(name);
  r->setSize(size);
  r->setRefBlock(refBlock);
  return r;
}

// The header is an id, then the payload length. That length must equal the bytes after the
// eight-byte header, so one byte too many or too few both fail; fewer than eight bytes fails with
// its own message.
TEST(UIRequestTest, theLengthFieldMustMatchThePayload) {
  UIRequestCommand request;
  EXPECT_EQ(failureOf(request, join({be32(7), be32(0)})), "");
  EXPECT_EQ(request.id(), 7u);
  EXPECT_TRUE(request.payload().empty());
  EXPECT_EQ(failureOf(request, join({be32(7), be32(1)})), "データサイズが不正");
  EXPECT_EQ(failureOf(request, Bytes(7, 0)), "データサイズ小さすぎ");
  EXPECT_EQ(failureOf(request, join({be32(7), be32(0), Bytes{1}})), "データサイズが不正");
}

// The payload is limit, reserved, mode, text length, then the text. Sixteen bytes with no text are
// refused, and a text length of 2 with 1 byte left fails just as 0xFFFFFFFF does.
TEST(UIRequestTest, aSearchNeedsMoreThanSixteenBytesAndAWholeText) {
  UIQSearch search;
  Bytes payload = join({be32(100), be32(9), be32(1), be32(1), Bytes{'x'}});
  ASSERT_EQ(payload.size(), 17u);
  EXPECT_EQ(failureOf(search, join({be32(3), be32(17), payload})), "");
  EXPECT_EQ(search.limit(), 100u);
  EXPECT_EQ(search.reserved(), 9u);
  EXPECT_EQ(search.mode(), 1u);
  EXPECT_EQ(search.words(), "x");

  UIQSearch other;
  Bytes sixteen = join({be32(100), be32(9), be32(1), be32(0)});
  EXPECT_EQ(failureOf(other, join({be32(3), be32(16), sixteen})), "コマンドが不正");
  Bytes cut = join({be32(100), be32(9), be32(1), be32(2), Bytes{'x'}});
  EXPECT_EQ(failureOf(other, join({be32(3), be32(17), cut})), "バイト長が長すぎ");
  Bytes huge = join({be32(100), be32(9), be32(1), be32(0xFFFFFFFF), Bytes{'x'}});
  EXPECT_EQ(failureOf(other, join({be32(3), be32(17), huge})), "バイト長が長すぎ");
}

// A fresh search holds zeros and an empty text. Parsing toBytes gives back every field, with the
// UTF-8 text kept intact and kTrip read as mode 2.
TEST(UIRequestTest, aSearchRoundTripsThroughItsByteForm) {
  UIQSearch search;
  EXPECT_EQ(search.limit(), 0u);
  EXPECT_EQ(search.mode(), 0u);
  EXPECT_TRUE(search.words().empty());
  search.setId(42);
  search.setLimit(0xFFFFFFFF);
  search.setMode(UIQSearch::kTrip);
  search.setReserved(5);
  search.setWords("曲 live");
  UIQSearch back;
  back.parse(search.toBytes());
  EXPECT_EQ(back.id(), 42u);
  EXPECT_EQ(back.limit(), 0xFFFFFFFFu);
  EXPECT_EQ(back.mode(), 2u);
  EXPECT_EQ(back.reserved(), 5u);
  EXPECT_EQ(back.words(), "曲 live");
}

// The byte form is size, refBlock, the trip padded with zeros to ten bytes, the hash, the name
// length and the name.
TEST(UIFileInformationTest, aRowTakesItsFieldsFromTheKeyAndHasAFixedByteForm) {
  auto key = std::make_shared<NyKeyInformation>();
  key->setHash(md5("x"));
  key->setName("a.mp3");
  key->setSize(70000);
  key->setRef_block(3);
  key->setTrip("trip");
  UIFileInformation r(key);
  EXPECT_EQ(r.key(), key);
  EXPECT_EQ(r.size(), 70000u);
  EXPECT_EQ(r.refBlock(), 3u);
  EXPECT_EQ(r.trip(), "trip");
  EXPECT_EQ(r.name(), "a.mp3");
  Bytes trip{'t', 'r', 'i', 'p', 0, 0, 0, 0, 0, 0};
  Bytes hash(key->hash().begin(), key->hash().end());
  EXPECT_EQ(r.toBytes(),
            join({be32(70000), be32(3), trip, hash, be32(5), Bytes{'a', '.', 'm', 'p', '3'}}));
}

// A trip of up to ten bytes is stored; an eleventh byte leaves the trip empty.
TEST(UIFileInformationTest, aTripLongerThanTenBytesIsNotCopied) {
  UIFileInformation r;
  r.setTrip("0123456789");
  EXPECT_EQ(r.trip(), "0123456789");
  UIFileInformation s;
  s.setTrip("0123456789A");
  EXPECT_EQ(s.trip(), "");
}

// The extension is empty when there is no dot, when the dot is last, or when a backslash or colon
// follows the last dot.
TEST(UIFileInformationTest, extensionIsWhatFollowsTheLastDotOfAPlainName) {
  struct Case {
    const char* name;
    const char* extension;
  };
  for (Case c : {Case{"song.mp3", "mp3"}, Case{"a.tar.gz", "gz"}, Case{"README", ""},
                 Case{"dir.d\\file", ""}, Case{"odd.x:y", ""}, Case{"trailing.", ""},
                 Case{"写真.JPG", "JPG"}}) {
    EXPECT_EQ(row(c.name, 1)->extension(), c.extension) << c.name;
  }
}

// The rate is refBlock scaled to one block of 65536 bytes: 1048576 bytes are 16 blocks, so 8
// served blocks give 8 * 65536 / 16 = 32768. Part of a block counts as a whole block and a size of
// 0 counts as one, and the last case shows a result that does not fit 32 bits held at 0xFFFFFFFF.
TEST(UIFileInformationTest, blockRateCountsServedBlocksPerBlockOfTheFile) {
  struct Case {
    uint32_t size;
    uint32_t refBlock;
    uint32_t rate;
  };
  for (Case c :
       {Case{1048576, 8, 32768}, Case{65536, 1, 65536}, Case{32768, 1, 65536}, Case{0, 2, 131072},
        Case{1048576, 0, 0}, Case{0xFFFFFFFF, 65535, 65535}, Case{65536, 0xFFFFFFFF, 0xFFFFFFFF}}) {
    EXPECT_EQ(row("f", c.size, c.refBlock)->blockRate(), c.rate) << c.size << " " << c.refBlock;
  }
}

// The second argument reverses the order. A name with no extension sorts first by extension. Block
// rates here are 262144 for a.zip, 131072 for a, 65536 for b.txt and 0 for ab.avi.
TEST(UIRSearchTest, rowsSortByTheChosenColumnEitherWay) {
  UIRSearch result;
  result.setRows(
      {row("b.txt", 300, 1), row("a.zip", 100, 4), row("ab.avi", 200, 0), row("a", 400, 2)});
  auto names = [&] {
    std::vector<std::string> n;
    for (const auto& r : result.rows()) n.push_back(r->name());
    return n;
  };
  result.sortBy(UIFileInformation::kBySize);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.zip", "ab.avi", "b.txt", "a"}));
  result.sortBy(UIFileInformation::kBySize, true);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b.txt", "ab.avi", "a.zip"}));
  result.sortBy(UIFileInformation::kByName);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "a.zip", "ab.avi", "b.txt"}));
  result.sortBy(UIFileInformation::kByExtension);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "ab.avi", "b.txt", "a.zip"}));
  result.sortBy(UIFileInformation::kByBlockRate, true);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.zip", "a", "b.txt", "ab.avi"}));
}

// Comparing with any Object that is not a row gives 0, and so does comparing by key when neither
// row has a key.
TEST(UIRSearchTest, rowsCompareEqualWithAnythingThatIsNotARow) {
  auto r = row("a", 1);
  Object other;
  EXPECT_EQ(r->compare(other), 0);
  r->setSortColumn(UIFileInformation::kByKey);
  EXPECT_EQ(r->compare(*row("b", 2)), 0) << "two rows without keys";
}

// The bytes are a twelve-byte header (id, 0, length), then the row count, then the rows. With a
// limit of 100 out of 500, row 99 ends the bytes; a limit above the row count carries every row.
TEST(UIRSearchTest, theByteFormCarriesAtMostTheRowLimit) {
  UIRSearch result;
  FileRows rows;
  for (int i = 0; i < 500; ++i) rows.push_back(row("f" + std::to_string(i % 10), i));
  result.setRows(rows);
  result.setId(9);
  result.setRowLimit(100);
  Bytes bytes = result.toBytes();
  const size_t rowLength = rows[0]->toBytes().size();
  ASSERT_EQ(bytes.size(), 12 + 4 + 100 * rowLength);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16),
            join({be32(9), be32(0), be32(static_cast<uint32_t>(4 + 100 * rowLength)), be32(100)}));
  Bytes last = rows[99]->toBytes();
  EXPECT_TRUE(std::equal(last.begin(), last.end(), bytes.end() - rowLength));

  result.setRowLimit(1000);
  EXPECT_EQ(result.toBytes().size(), 12 + 4 + 500 * rowLength);
}

// Rows sort by their number first. Within one number, the lower score comes first and speed orders
// only equal scores, giving (100,20), (100,500), (200,10).
TEST(UINodeDetailsTest, rowsOrderByNumberThenByRank) {
  auto node = [](uint32_t score, uint32_t speed) {
    auto n = std::make_shared<NodeDetails>(InternetAddress(0x0A000001, 3129));
    n->setScore(score);
    n->setSpeed(speed);
    return n;
  };
  std::vector<std::shared_ptr<UINodeDetails>> rows = {
      std::make_shared<UINodeDetails>(2, node(128, 10)),
      std::make_shared<UINodeDetails>(1, node(200, 10)),
      std::make_shared<UINodeDetails>(1, node(100, 500)),
      std::make_shared<UINodeDetails>(1, node(100, 20)),
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const auto& r : rows) order.emplace_back(r->order(), r->node()->speed());
  EXPECT_EQ(order,
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 20}, {1, 500}, {1, 10}, {2, 10}}))
      << "the score weighs more than the speed in a rank";
  Object other;
  EXPECT_EQ(rows[0]->compare(other), 0);
  EXPECT_EQ(UINodeDetails(1, nullptr).compare(UINodeDetails(1, nullptr)), 0);
}

// After order, address, port, speed and rank, each keyword goes as its length and then its bytes,
// with no count before them; an empty keyword is a zero length.
TEST(UINodeDetailsTest, aRowHasAFixedByteForm) {
  auto n = std::make_shared<NodeDetails>(InternetAddress(0x0A000001, 3129));
  n->setSpeed(120);
  n->setKeywords({"a", "", "bc"});
  UINodeDetails row(7, n);
  EXPECT_EQ(row.toBytes(), join({be32(7), be32(0x0A000001), be32(3129), be32(120), be32(n->rank()),
                                 be32(1), Bytes{'a'}, be32(0), be32(2), Bytes{'b', 'c'}}));
}

}  // namespace
}  // namespace mivel
