/*
 * Exercises the STT tree format through a fixture that writes text into a per-test temporary
 * directory and parses it back with stt::read under an indentation pattern. A line with a colon
 * becomes a node and a line with an equals sign becomes a leaf. Leaves hang under nodes as sibling
 * chains linked by next and previous. The tests cover how value text is unquoted and trimmed, how
 * indentation is measured against the pattern and reported with file and line, how stt::write
 * renders a tree and survives a round trip, and how STTReader's element and size limits cut a read
 * short. Trees are built either by parsing or by hand with setChild, append and insert.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/FileError.h"
#include "runtime/Locker.h"
#include "support/TempDir.h"
#include "values/STTList.h"
#include "values/STTReader.h"

namespace mivel {
namespace {

// gtest builds a new fixture for each test, so every test gets a fresh TempDir in dir_. A later
// file() call with the same name overwrites earlier content within one test.
class STTTest : public ::testing::Test {
 protected:
  // Binary mode keeps each \r\n exactly as written. The temporary ofstream closes at the end of
  // the statement, so the file is complete before the path is returned.
  std::string file(const std::string& content, const std::string& name = "mivel.stt") {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Reads the whole file in binary mode so written \r\n line ends can be compared byte for byte.
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Default pattern "t" makes one tab one indentation level.
  std::shared_ptr<STTNode> parse(const std::string& content, const std::string& pattern = "t") {
    return stt::read(file(content), pattern);
  }
  test::TempDir dir_;
};

TEST_F(STTTest, ReadsTheSettingsLayout) {
  auto root = parse(
      "mivel:\r\n"
      "\tbasic config:\r\n"
      "\t\tport = 3129\r\n"
      "\t\tgroup:\r\n"
      "\t\t\t_ = first\r\n"
      "\t\t\t_ = 'second '\r\n"
      "\t\tCacheFolder = cache\r\n"
      "other = 1\n");
  // The root is named after the file path rather than after any element in the file.
  EXPECT_EQ(root->name(), (dir_ / "mivel.stt").string());
  EXPECT_EQ(root->find("port")->toLong(), 3129);
  // Lines are counted from 1, and each element keeps the line it came from.
  EXPECT_EQ(root->find("port")->line(), 3);
  auto group = root->find("group");
  EXPECT_TRUE(group->isList());
  EXPECT_EQ(group->childAt(0)->toString(), "first");
  EXPECT_EQ(group->childAt(1)->toString(), "second ");
  // find searches at any depth, so CacheFolder is found from the root although it sits two levels
  // down.
  EXPECT_EQ(root->find("CacheFolder")->parent()->name(), "basic config");
  EXPECT_EQ(root->find("other")->parent(), root);
  EXPECT_EQ(root->find("other")->line(), 8);
  // path() joins the root name and every ancestor name with backslashes, ending in the element's
  // own name.
  EXPECT_EQ(root->find("port")->path(), root->name() + "\\mivel\\basic config\\port");
  EXPECT_EQ(root->find("port")->location(), std::make_pair(root->name(), int64_t{3}));
  EXPECT_EQ(root->find("CacheFolder")->top(), root);
  EXPECT_EQ(root->findAll("_").size(), 2u);
}

TEST_F(STTTest, ValueTextRules) {
  // Rules the cases show: inside quotes a doubled quote is one quote, and text after the closing
  // quote is dropped. An unclosed quote takes the rest of the line. Unquoted text stops at # but
  // keeps the space before it, and surrounding blanks of a bare value are trimmed. Only the first
  // = splits name from value.
  const std::pair<const char*, const char*> cases[] = {
      {"a = 'x''y'", "x'y"},
      {"a = 'x''y' trailing", "x'y"},
      {"a = 'unclosed", "unclosed"},
      {"a = 1 # note", "1 "},
      {"a = #", ""},
      {"a =", ""},
      {"a =    spaced out   ", "spaced out"},
      {"a = ''", ""},
      {"a = 'has # hash'", "has # hash"},
      {"a = x = y", "x = y"},
      {"x: y = 3", ""},  // a node: the text after ":" is dropped
  };
  // A line containing a colon becomes a node even if an = follows, so that branch checks the name
  // and that no child was made.
  for (const auto& [line, value] : cases) {
    auto element = parse(std::string(line) + "\r\n")->childAt(0);
    if (element->isLeaf()) {
      EXPECT_EQ(element->toString(), value) << line;
      EXPECT_EQ(std::dynamic_pointer_cast<STTLeaf>(element)->text(), value) << line;
    } else {
      EXPECT_EQ(element->name(), "x") << line;
      EXPECT_EQ(element->child(), nullptr);
    }
  }
}

TEST_F(STTTest, NamesCommentsAndFreeText) {
  // With "ss", two spaces make one level, so "spaced name" lies under node. Blanks between a name
  // and its = are dropped. Comments, blank lines and free text without : or = make no elements, so
  // node is the root's only child.
  auto root = parse(
      "# comment\r\n"
      "free text without marks\r\n"
      "\r\n"
      "node:\r\n"
      "  spaced name \t = v\r\n"
      "#a = hidden\r\n",
      "ss");
  EXPECT_EQ(root->childAt(0)->name(), "node");
  EXPECT_EQ(root->childAt(0)->line(), 4);
  EXPECT_EQ(root->find("spaced name")->toString(), "v");
  // childAt throws NotFound past the last child rather than returning null.
  EXPECT_THROW(root->childAt(1), NotFound);
  // A line that starts with = makes a leaf named _.
  root = parse("= 5\r\n");
  EXPECT_EQ(root->childAt(0)->name(), "_");
  EXPECT_EQ(root->childAt(0)->toLong(), 5);
  // A missing name throws with the message "name: not found".
  try {
    root->find("a");
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "a: not found");
  }
  try {
    root->childAt(7);
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "index 7");
  }
}

TEST_F(STTTest, IndentationIsMeasuredOnEveryLine) {
  // Even a comment or free text must be indented by whole units of the pattern.
  EXPECT_THROW(parse("a:\r\n  # note\r\n"), STTSyntaxError);
  EXPECT_NO_THROW(parse("a:\r\n\t\t# note\r\n"));
  // With pattern "s", one space is one level.
  auto root = parse("top:\n a:\n  b = 2\n", "s");
  EXPECT_EQ(root->find("b")->parent()->name(), "a");
  // A pattern character other than s or t accepts a space or a tab.
  root = parse("top:\n\ta:\n\t b = 2\n", "x");
  EXPECT_EQ(root->find("b")->parent()->name(), "a");
  // An empty pattern gives no unit to indent by, so any indented line is an error.
  EXPECT_THROW(parse("top:\n\ta = 1\n", ""), STTSyntaxError);
}

TEST_F(STTTest, IndentationErrorsNameFileAndLine) {
  struct Case {
    std::string content, pattern;
    int64_t line;
  };
  const Case cases[] = {
      {"a:\r\n  b = 1\r\n", "t", 2},     // spaces where a tab is wanted
      {"a:\r\n\t\tb = 1\r\n", "t", 2},   // two levels deeper than the parent
      {"a = 1\r\n\tb = 2\r\n", "t", 2},  // indented under a leaf
      {"\ta = 1\r\n", "t", 1},           // the first element indented
      {"a:\r\n   b = 1\r\n", "ss", 2},   // not a whole number of units
      {"a:\r\n\tb:\r\n\t\tc = 1\r\nx\r\n# ok\r\n\t \td = 2\r\n", "t", 6},
  };
  for (const Case& c : cases) {
    std::string path = file(c.content);
    try {
      stt::read(path, c.pattern);
      FAIL() << c.content;
    } catch (const STTSyntaxError& e) {
      EXPECT_EQ(e.line(), c.line) << c.content;
      // The message has the form path(line):indent.
      EXPECT_EQ(std::string(e.what()), path + "(" + std::to_string(c.line) + "):indent");
    }
  }
  // With "ss" two spaces are one level.
  auto root = parse("a:\r\n  b:\r\n    c = 1\r\n  d = 2\r\n", "ss");
  EXPECT_EQ(root->find("c")->parent()->name(), "b");
  EXPECT_EQ(root->find("d")->parent()->name(), "a");
}

TEST_F(STTTest, GoingUpSeveralLevelsAppendsToTheRightAncestor) {
  // e is at depth 1 right after d at depth 3, so it closes c and b and is appended after b under
  // a.
  auto root = parse("a:\n\tb:\n\t\tc:\n\t\t\td = 1\n\te = 2\nf:\n\tg = 4\n");
  EXPECT_EQ(root->find("e")->parent()->name(), "a");
  EXPECT_EQ(root->find("e")->previous()->name(), "b");
  EXPECT_EQ(root->find("f")->parent(), root);
  EXPECT_EQ(root->find("g")->parent()->name(), "f");
  // f is a leaf at depth 0, so g indented under it fails like any child of a leaf.
  EXPECT_THROW(parse("a:\n\tb:\n\t\tc = 1\nf = 3\n\tg = 4\n"), STTSyntaxError);
}

TEST_F(STTTest, MissingFileThrowsTheFileError) {
  // A missing input file throws FileError, not a syntax error.
  EXPECT_THROW(stt::read((dir_ / "none.stt").string(), "t"), FileError);
}

// The tree is built by hand. root holds mivel, whose child chain begins with port. at is
// reassigned to what each append returns, so the next leaf goes after the one just added.
TEST_F(STTTest, WrittenFormQuotesOnlyWhereNeeded) {
  auto root = std::make_shared<STTNode>(0, "root");
  auto top = std::make_shared<STTNode>(0, "mivel");
  root->setChild(top);
  auto port = std::make_shared<STTLeaf>(0, "port", std::make_shared<VLong>(3129));
  top->setChild(port);
  STTListPtr at = port;
  for (auto [name, text] :
       std::initializer_list<std::pair<const char*, const char*>>{{"a", " x"},
                                                                  {"b", "x'y"},
                                                                  {"c", "has # hash"},
                                                                  {"d", ""},
                                                                  {"e", "'lead"},
                                                                  {"f", "plain text"},
                                                                  {"", "nameless"},
                                                                  {"g", "line\r\nbreak"}}) {
    at = at->append(std::make_shared<STTLeaf>(0, name, std::string(text)));
  }
  auto flag = std::make_shared<STTLeaf>(0, "flag", std::make_shared<VBool>(true));
  at->append(flag);
  top->append(std::make_shared<STTNode>(0, "empty"));

  std::string path = (dir_ / "out.stt").string();
  stt::write(*root, "t", path);
  // The root itself isn't written, so its child starts at column 0. Quotes appear only for a
  // leading space, a #, or a leading quote, which is doubled; the bare inner quote in x'y stays
  // unquoted. A nameless leaf is written as "= nameless". An empty value leaves "= " with nothing
  // after it, a line break inside a value becomes two spaces, and a childless node is written as
  // "empty:".
  EXPECT_EQ(slurp(path),
            "mivel:\r\n"
            "\tport = 3129\r\n"
            "\ta = ' x'\r\n"
            "\tb = x'y\r\n"
            "\tc = 'has # hash'\r\n"
            "\td = \r\n"
            "\te = '''lead'\r\n"
            "\tf = plain text\r\n"
            "\t= nameless\r\n"
            "\tg = line  break\r\n"
            "\tflag = true\r\n"
            "empty:\r\n");

  // Replacing a value writes the new value's text form.
  port->setValue(std::make_shared<VLong>(70000));
  // valueReplaced reports that setValue swapped the value object after construction.
  EXPECT_TRUE(port->valueReplaced());
  stt::write(*root, "ss", path);
  // 24 bytes cover exactly the first two lines: "mivel:\r\n" is 8 and "  port = 70000\r\n" is 16.
  EXPECT_EQ(slurp(path).substr(0, 24), "mivel:\r\n  port = 70000\r\n");
}

// The same names and value texts, in the same shape.
void expectSameTree(const STTListPtr& a, const STTListPtr& b) {
  // Walks both sibling chains in step and recurses into lists. An empty name in a is compared as _
  // because a nameless leaf reads back as _. The two final checks require both chains to end at
  // the same point.
  STTListPtr x = a->child(), y = b->child();
  for (; x && y; x = x->next(), y = y->next()) {
    ASSERT_EQ(x->name().empty() ? "_" : x->name(), y->name());
    ASSERT_EQ(x->isList(), y->isList()) << x->name();
    if (x->isList()) {
      expectSameTree(x, y);
    } else {
      ASSERT_EQ(x->toString(), y->toString()) << x->name();
    }
  }
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(y, nullptr);
}

TEST_F(STTTest, WriteThenReadGivesTheSameTree) {
  auto root = parse(
      "Download Items:\r\n"
      "\tItem:\r\n"
      "\t\thash = 0123456789abcdef0123456789abcdef\r\n"
      "\t\tsize = 1048576\r\n"
      "\t\tname = 'it''s # here '\r\n"
      "\tItem:\r\n"
      "\t\tname = '''quoted'''\r\n"
      "\t\tempty:\r\n"
      "\t\t= \r\n"
      "mivel:\r\n"
      "\tgroup:\r\n"
      "\t\t_ = 【もせ】音楽情報交換スレ【アルバム】\r\n"
      "\t\t_ = ' 自主制作映画 '\r\n");
  // Each pattern is written and read back; the file read back must match the parsed tree. Writing
  // that copy again must reproduce the same bytes, so quoting and indenting are stable across a
  // round trip.
  for (const std::string pattern : {"t", "ss", "st"}) {
    std::string path = (dir_ / ("copy-" + pattern + ".stt")).string();
    stt::write(*root, pattern, path);
    auto again = stt::read(path, pattern);
    expectSameTree(root, again);
    // Writing the copy gives the same bytes again.
    std::string second = (dir_ / "second.stt").string();
    stt::write(*again, pattern, second);
    EXPECT_EQ(slurp(second), slurp(path));
  }
  // findAll returns matches in file order, so index 0 is the first item's name.
  EXPECT_EQ(root->findAll("Item").size(), 2u);
  EXPECT_EQ(root->findAll("name")[0]->toString(), "it's # here ");
}

TEST_F(STTTest, WrongKindOperationsThrowNotImplemented) {
  auto root = parse("node:\r\n\tleaf = 1\r\n");
  auto node = root->childAt(0);
  auto leaf = node->child();
  // A leaf has no child and a node has no value. Asking the wrong kind throws NotImplemented,
  // whose message names the element's line and class.
  try {
    leaf->child();
    FAIL();
  } catch (const NotImplemented& e) {
    EXPECT_STREQ(e.what(), "`line(2): STTLeaf' does not implement a Function `child'");
  }
  try {
    node->value();
    FAIL();
  } catch (const NotImplemented& e) {
    EXPECT_STREQ(e.what(), "`line(1): STTNode' does not implement a Function `value'");
  }
  EXPECT_THROW(leaf->setChild(node), NotImplemented);
  EXPECT_THROW(node->quoteString(), NotImplemented);
  EXPECT_THROW(node->toLong(), NotImplemented);
  // A leaf converts its text "1" to the number 1 and to true.
  EXPECT_EQ(leaf->toLong(), 1);
  EXPECT_TRUE(leaf->toBool());
  // Index with a name or a number.
  EXPECT_EQ(root->opIndex(VString("leaf")), leaf);
  EXPECT_EQ(node->opIndex(VLong(0)), leaf);
  // A leaf has no children, so indexing it by name throws NotFound.
  EXPECT_THROW(leaf->opIndex(VString("x")), NotFound);
}

TEST_F(STTTest, TreeEditing) {
  auto root = std::make_shared<STTNode>(0, "root");
  auto a = std::make_shared<STTLeaf>(0, "a", std::string("1"));
  auto d = std::make_shared<STTLeaf>(0, "d", std::string("4"));
  root->setChild(a);
  a->append(d);
  // Splice the chain b, c between a and d.
  auto b = std::make_shared<STTLeaf>(0, "b", std::string("2"));
  auto c = std::make_shared<STTLeaf>(0, "c", std::string("3"));
  b->append(c);
  // insert places the chain b, c right after a, so d now follows c; parent, first and last still
  // resolve across the splice.
  a->insert(b);
  std::string order;
  // forEach visits children in order and stops at the first nonzero return, passing it back.
  // Returning 7 at c leaves d unvisited.
  int stoppedAt = root->forEach([&](const STTListPtr& e) {
    order += e->name();
    return e->name() == "c" ? 7 : 0;
  });
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(stoppedAt, 7);
  EXPECT_EQ(d->previous(), c);
  EXPECT_EQ(d->parent(), root);
  EXPECT_EQ(d->first(), a);
  EXPECT_EQ(a->last(), d);
  EXPECT_EQ(root->childAt(3), d);
}

TEST_F(STTTest, ALongSiblingChainIsReleasedWithoutDeepRecursion) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "k = v\n";
  auto root = parse(content);
  EXPECT_EQ(root->childAt(199999)->line(), 200000);
  // Dropping the only reference releases the whole chain; a recursive release one sibling deep per
  // step could overflow the stack.
  root.reset();
}

TEST_F(STTTest, AnElementLimitStopsTheReadWhereItWouldBePassed) {
  const std::string path =
      file("a:\r\n\tb = 1\r\nfree text\r\n\tc = 2\r\n\t# comment\r\nsome # words\r\n\r\nd = 3\r\n");
  STTReader reader;
  reader.setFileName(path);
  reader.setElementLimit(3);
  auto root = reader.read();
  EXPECT_EQ(reader.truncatedAtLine(), 8);
  EXPECT_EQ(root->search("d"), nullptr);
  EXPECT_NE(root->search("c"), nullptr);
  EXPECT_EQ(reader.freeTextLines(), 2) << "text before a comment is stray; a comment line is not";
  EXPECT_EQ(reader.firstFreeTextLine(), 3);

  // The same reader keeps its file name across reads.
  reader.setElementLimit(4);
  reader.read();
  EXPECT_EQ(reader.truncatedAtLine(), 0) << "a file of exactly the limit is read whole";
  // A size limit of 10 is far below this file's length, so the read is refused before parsing.
  reader.setLimit(10);
  EXPECT_THROW(reader.read(), StateFileRefused) << "and the size limit still holds";
}

}  // namespace
}  // namespace mivel
