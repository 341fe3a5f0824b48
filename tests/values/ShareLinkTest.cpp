/*
 * Checks that share links are written and read back correctly. A link's hash, size and name, once
 * formatted, must parse back to the same three values whatever the name holds. The written form is
 * fixed down to its escapes. Reading accepts any letter case, any field order, unknown fields and
 * blanks around the link. Every refusal throws ShareLinkError with the reason in its message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/Hex.h"
#include "values/ShareLink.h"

namespace mivel {
namespace {

// Fixed 32-digit lower-case hexadecimal text shared by every case; fromHex gives the hash bytes,
// and toHex must turn them back into exactly this text.
const std::string kHash = "9a0364b9e99bb480dd25e1f0284c8555";

// Only the name varies between round-trip cases; 146500 is the size those cases expect back.
ShareLink linkNamed(const std::string& name, uint64_t size = 146500) {
  return ShareLink{fromHex(kHash), size, name};
}

TEST(ShareLinkTest, NamesRoundTripWhateverTheyHold) {
  const std::string names[] = {
      "live concert.ogg",
      "【合法】ポエム 第2集.txt",
      "a&b=c.txt",
      "100% sure #1.mp3",
      "?&=#%+'\"<>/\\",
      "~-._plain",
      "",
  };
  for (const std::string& name : names) {
    const std::string text = formatShareLink(linkNamed(name));
    SCOPED_TRACE(text);
    // Nothing in the text can end a field or the link early.
    EXPECT_EQ(text.find_first_of(" #", 0), std::string::npos);
    // An empty name leaves out the n= field, so the text holds one & before s= and, with a name, a
    // second one before n=.
    EXPECT_EQ(std::count(text.begin(), text.end(), '&'), name.empty() ? 1 : 2);
    const ShareLink back = parseShareLink(text);
    EXPECT_EQ(back.hash, fromHex(kHash));
    EXPECT_EQ(back.size, 146500u);
    EXPECT_EQ(back.name, name);
  }
}

TEST(ShareLinkTest, WritesTheDocumentedForm) {
  // Space and & in a name become %20 and %26, and each UTF-8 byte of a non-ASCII character is
  // written as an upper-case %XX escape.
  EXPECT_EQ(formatShareLink(linkNamed("a b&c.txt", 5)),
            "mivel:?h=" + kHash + "&s=5&n=a%20b%26c.txt");
  EXPECT_EQ(formatShareLink(linkNamed("音", 0)), "mivel:?h=" + kHash + "&s=0&n=%E9%9F%B3");
}

TEST(ShareLinkTest, ReadsWhatOthersMayWrite) {
  // Besides the cases' own notes: a + in a name stays a + rather than a space, an empty field
  // between && is skipped, and 18446744073709551615 (2^64 - 1) still reads as a size.
  struct Case {
    std::string text;
    uint64_t size;
    std::string name;
  } cases[] = {
      // Fields in any order, unknown ones ignored, blanks around a pasted link dropped.
      {"mivel:?n=x.txt&s=7&h=" + kHash, 7, "x.txt"},
      {"  mivel:?h=" + kHash + "&s=7&n=x.txt&v=2&xt=urn:foo&flag\r\n", 7, "x.txt"},
      {"MIVEL:?h=" + kHash + "&s=7", 7, ""},
      // Upper-case hexadecimal, in the hash and in escapes; a fragment is not part of the name.
      {"mivel:?h=9A0364B9E99BB480DD25E1F0284C8555&s=18446744073709551615&n=%e9%9f%b3#top",
       18446744073709551615u, "音"},
      {"mivel:?h=" + kHash + "&s=7&&n=a+b", 7, "a+b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ShareLink link = parseShareLink(c.text);
    EXPECT_EQ(toHex(link.hash), kHash);
    EXPECT_EQ(link.size, c.size);
    EXPECT_EQ(link.name, c.name);
  }
}

// A case passes when the ShareLinkError message contains its reason, so a fuller message still
// matches; a size one above 2^64 - 1 is not a number, and an escape that yields a newline is
// refused as a control character.
TEST(ShareLinkTest, RefusesWhatNamesNoFileWithTheReason) {
  const std::string h = "h=" + kHash;
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "not a share link"},
      {"http://example.org/?" + h + "&s=1", "not a share link"},
      {"mivel:" + h + "&s=1", "followed by ?"},
      {"mivel:?s=1&n=x", "no hash (h=)"},
      {"mivel:?h=&s=1", "malformed hash"},
      {"mivel:?h=9a0364b9e99bb480dd25e1f0284c855&s=1", "malformed hash"},
      {"mivel:?h=9a0364b9e99bb480dd25e1f0284c855g&s=1", "malformed hash"},
      {"mivel:?h=" + kHash + "00&s=1", "malformed hash"},
      {"mivel:?" + h, "no size (s=)"},
      {"mivel:?" + h + "&s=", "not a number: s="},
      {"mivel:?" + h + "&s=12kB", "not a number: s=12kB"},
      {"mivel:?" + h + "&s=-1", "not a number"},
      {"mivel:?" + h + "&s=+1", "not a number"},
      {"mivel:?" + h + "&s=1.5", "not a number"},
      {"mivel:?" + h + "&s=18446744073709551616", "not a number"},
      {"mivel:?" + h + "&s=1&n=100%", "bad %-escape"},
      {"mivel:?" + h + "&s=1&n=%zz", "bad %-escape"},
      {"mivel:?" + h + "&s=1&n=a%0Ab", "control characters"},
      {"mivel:?" + h + "&s=1&n=%FF%FE", "not UTF-8"},
      {"mivel:?" + h + "&s=1&n=%C0%AF", "not UTF-8"},
      {"mivel:?" + h + "&s=1&" + h, "h= twice"},
      {"mivel:?" + h + "&s=1&s=2", "s= twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseShareLink(c.text);
      ADD_FAILURE() << "read as a link";
    } catch (const ShareLinkError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(ShareLinkTest, TellsALinkFromOtherText) {
  // Leading blanks and any letter case of the scheme still count, while text lacking the scheme
  // and its colon does not.
  EXPECT_TRUE(looksLikeShareLink(" mivel:?h=1"));
  EXPECT_TRUE(looksLikeShareLink("Mivel:"));
  EXPECT_FALSE(looksLikeShareLink("mivel concert"));
  EXPECT_FALSE(looksLikeShareLink("%" + kHash));
}

}  // namespace
}  // namespace mivel
