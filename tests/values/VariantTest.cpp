/*
 * Checks the Variant value kinds and the Configuration defaults. VString, VLong, VReal, VBool,
 * VNull and VArray convert among text, integer, real and bool, report a type code, and throw
 * exceptions whose messages are compared exactly through messageOf. Arithmetic and concat return
 * new values through pointers. Configuration starts with fixed values, and reset restores only
 * some of them.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <memory>

#include "values/Configuration.h"
#include "values/Variant.h"

namespace mivel {
namespace {

// Runs f and returns the what() text of any std::exception it throws, or "(nothing thrown)" when
// it returns normally, so a missing throw also fails the comparison.
template <class F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(VariantTest, stringConversionsAndTypeCodes) {
  // typeCode reads the text as a number: 0 is bool and 1 integer (as VBool and VLong show), "12"
  // gives 2, and "abc" fails with the toLong message, so a text that is no number gets no type
  // code.
  VString twelve("12");
  EXPECT_EQ(twelve.typeCode(), 2) << "an integer text reads as a real too";
  EXPECT_EQ(twelve.toLong(), 12);
  EXPECT_EQ(VString("-7").toLong(), -7);
  EXPECT_EQ(VString("2.5").toReal(), 2.5L);
  VString abc("abc");
  EXPECT_EQ(messageOf([&] { abc.toLong(); }), "abc.toLong");
  EXPECT_EQ(messageOf([&] { abc.toReal(); }), "abc.toReal");
  EXPECT_EQ(messageOf([&] { abc.typeCode(); }), "abc.toLong");
  // Leading blanks are not skipped; the message is the text itself followed by the conversion that
  // failed.
  EXPECT_EQ(messageOf([&] { VString(" 5").toLong(); }), " 5.toLong");
  EXPECT_THROW(VString("").toLong(), ConversionError);
  EXPECT_TRUE(VString("false").toBool()) << "any non-empty text is true";
  EXPECT_FALSE(VString("").toBool());
}

TEST(VariantTest, numbersBoolsAndNull) {
  // The rounding mode is set to round-to-nearest so the tie cases come out as 2.5 → 2 and 3.5 → 4.
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(VReal(2.5L).toLong(), 2) << "ties to even";
  EXPECT_EQ(VReal(3.5L).toLong(), 4);
  EXPECT_EQ(VReal(0.5L).toString(), "0.5");
  // A real of 0.99 reads as false and 1.0 as true.
  EXPECT_FALSE(VReal(0.99L).toBool());
  EXPECT_TRUE(VReal(1.0L).toBool());
  EXPECT_EQ(VLong(-3).toString(), "-3");
  EXPECT_EQ(VLong(7).typeCode(), 1);
  EXPECT_EQ(VBool(true).toLong(), 1);
  EXPECT_EQ(VBool(false).toString(), "false");
  EXPECT_EQ(VBool(true).typeCode(), 0);
  EXPECT_EQ(VNull().toLong(), 0);
  EXPECT_EQ(VNull().toString(), "");
  EXPECT_FALSE(VNull().toBool());
}

// An array's integer value is its element count and its text is its elements' texts joined with no
// separator; indexing past the end grows it to index + 1 elements, so index 5 on three elements
// leaves six, the new one reading as empty text.
TEST(VariantTest, arraysExtendOnAccessAndConcatenateTheirTexts) {
  VArray array({std::make_shared<VLong>(1), std::make_shared<VString>("a"),
                std::make_shared<VBool>(true)});
  EXPECT_EQ(array.toLong(), 3);
  EXPECT_EQ(array.toString(), "1atrue");
  VariantPtr fifth = array.opIndex(VLong(5));
  EXPECT_EQ(array.length(), 6u);
  EXPECT_EQ(fifth->toString(), "");
  array.opIndexAssign(VLong(1), std::make_shared<VString>("b"));
  EXPECT_EQ(array.at(1)->toString(), "b");
}

// assign converts the source into the target's own kind, but an array takes only another array and
// otherwise fails with the source kind's toVArray message.
TEST(VariantTest, assignConvertsAndArraysRefuseOtherKinds) {
  VLong number(0);
  number.assign(VString("42"));
  EXPECT_EQ(number.toLong(), 42);
  VString text;
  text.assign(VReal(1.5L));
  EXPECT_EQ(text.toString(), "1.5");
  VArray array;
  EXPECT_EQ(messageOf([&] { array.assign(VLong(1)); }), "VLong.toVArray");
  VArray other({std::make_shared<VLong>(9)});
  array.assign(other);
  EXPECT_EQ(array.toString(), "9");
}

// An operation a kind lacks throws a message naming the kind and the operation; toBool with two
// texts accepts only those two words and refuses anything else with both of them in the message.
TEST(VariantTest, missingOperationsAndUndecidableBools) {
  EXPECT_EQ(messageOf([] { VLong(1).opCall(); }), "`VLong' does not implement a Function `opCall'");
  EXPECT_EQ(messageOf([] { VBool(true).toObject(); }),
            "`VBool' does not implement a Function `toObject'");
  EXPECT_EQ(messageOf([] { VArray().toReal(); }),
            "`VArray' does not implement a Function `(toLong|toReal)'");
  VString yes("yes");
  EXPECT_TRUE(yes.toBool(VString("yes"), VString("no")));
  EXPECT_FALSE(VString("no").toBool(VString("yes"), VString("no")));
  EXPECT_EQ(messageOf([] { VString("maybe").toBool(VString("yes"), VString("no")); }),
            "`maybe' was not able to be converted to type bool(true = yes, false = no)");
}

// A sum, difference or product stays integer (type code 1) when both sides are integers and
// becomes real (2) when either side is real; a text side is read as a number, so "1.5" - 1 is 0.5.
TEST(VariantTest, arithmeticIsRealWhenEitherSideIsReal) {
  auto sum = VLong(2) + VLong(3);
  EXPECT_EQ(sum->typeCode(), 1);
  EXPECT_EQ(sum->toLong(), 5);
  auto mixed = VLong(2) + VReal(0.5L);
  EXPECT_EQ(mixed->typeCode(), 2);
  EXPECT_EQ(mixed->toReal(), 2.5L);
  EXPECT_EQ((VString("1.5") - VLong(1))->toReal(), 0.5L);
  auto product = VLong(4) * VLong(-3);
  EXPECT_EQ(product->typeCode(), 1);
  EXPECT_EQ(product->toLong(), -12);
  EXPECT_EQ((VReal(1.5L) * VLong(3))->toReal(), 4.5L);
  EXPECT_EQ((VLong(2) - VLong(7))->toLong(), -5);
  EXPECT_EQ(Variant::concat(VLong(1), VString("x"))->toString(), "1x");
}

TEST(ConfigurationTest, initialValuesAndReset) {
  Configuration c;
  EXPECT_EQ(c.indexDatabasePath(), "cache/index.db");
  EXPECT_EQ(c.listeningPort(), 3129);
  EXPECT_EQ(c.secondPort(), 46490);
  EXPECT_EQ(c.lineSpeed(), 120);
  EXPECT_EQ(c.nodeTableSize(), 600);
  EXPECT_EQ(c.keyLimit(), 30000);
  EXPECT_EQ(c.queryNumber(), 0);
  EXPECT_EQ(c.keyword(1), "自主制作映画 ");
  EXPECT_EQ(c.nodeReferenceFile(), "Noderef.txt");
  EXPECT_EQ(c.settingsFile(), "mivel.stt");
  EXPECT_EQ(c.downloadListFile(), "download.stt");

  // Every value changed here is checked after reset: port, keyword, cache folder, refusal flag and
  // timeout return to their defaults, while the upload and download limits and valueA keep the
  // values set.
  c.setListeningPort(7000);
  c.setKeyword(0, "x");
  c.setCacheFolder("elsewhere");
  c.setUploadLimit(9);
  c.setDownloadLimit(8);
  c.setValueA(5);
  c.setRefusalFlag(true);
  c.setConnectionTimeout(30);
  c.reset();
  EXPECT_EQ(c.listeningPort(), 3129);
  EXPECT_EQ(c.keyword(0), "【もせ】音楽情報交換スレ【アルバム】");
  EXPECT_EQ(c.cacheFolder(), "cache");
  EXPECT_FALSE(c.refusalFlag());
  EXPECT_EQ(c.connectionTimeout(), 3);
  EXPECT_EQ(c.uploadLimit(), 9) << "reset leaves the limits and the three values alone";
  EXPECT_EQ(c.downloadLimit(), 8);
  EXPECT_EQ(c.valueA(), 5);
  EXPECT_EQ(c.value10(), 10);
}

}  // namespace
}  // namespace mivel
