#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/StateFile.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(StateFileTest, whatIsNotARegularFileIsRefusedBeforeAByteIsRead) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      // Opened for reading the usual way, a pipe without a writer would never answer.
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a named pipe, not a regular file"},
      {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is a character device, not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "is a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir / c.what;
    c.make(path);
    try {
      readStateFile(path.string(), 1 << 20);
      ADD_FAILURE() << "read";
    } catch (const StateFileRefused& e) {
      EXPECT_EQ(e.why(), c.why);
      EXPECT_EQ(e.path(), path.string());
      EXPECT_EQ(std::string(e.what()), path.string() + " " + c.why);
    }
  }
}

TEST(StateFileTest, aFileIsReadWholeUpToItsLimitAndRefusedPastIt) {
  test::TempDir dir;
  EXPECT_EQ(readStateFile((dir / "none").string(), 10), std::nullopt);
  writeText(dir / "empty", "");
  EXPECT_EQ(readStateFile((dir / "empty").string(), 10), "");
  // More than one read's worth, with every byte value, ends exactly at the limit.
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
  writeText(dir / "full", content);
  EXPECT_EQ(readStateFile((dir / "full").string(), content.size()), content);
  try {
    readStateFile((dir / "full").string(), content.size() - 1);
    ADD_FAILURE() << "one byte over the limit was read";
  } catch (const StateFileRefused& e) {
    EXPECT_EQ(e.why(), "is 200000 bytes, more than the 199999 bytes it may have");
  }
  // A link to a regular file is that file.
  fs::create_symlink(dir / "full", dir / "link");
  EXPECT_EQ(readStateFile((dir / "link").string(), content.size()), content);
  // Not a refusal: the file is there but cannot be read, which a caller tells apart.
  if (::geteuid() != 0) {
    fs::permissions(dir / "full", fs::perms::none);
    try {
      readStateFile((dir / "full").string(), content.size());
      ADD_FAILURE() << "an unreadable file was read";
    } catch (const StateFileRefused&) {
      ADD_FAILURE() << "an unreadable file is no refused one";
    } catch (const FileError&) {
    }
  }
}

TEST(StateFileTest, setAsideTakesTheFirstFreeNameAndMovesALinkNotItsTarget) {
  test::TempDir dir;
  const fs::path list = dir / "download.stt";
  writeText(dir / "target", "kept");
  // Taken names, a dangling link among them, are not overwritten.
  writeText(dir / "download.stt.bad", "older");
  fs::create_symlink(dir / "gone", dir / "download.stt.bad.1");
  fs::create_symlink(dir / "target", list);
  EXPECT_EQ(setAsideAndTell(list.string(), "is odd"),
            list.string() + " is odd: set aside as " + list.string() + ".bad.2");
  EXPECT_FALSE(fs::exists(fs::symlink_status(list)));
  EXPECT_TRUE(fs::is_symlink(dir / "download.stt.bad.2"));
  EXPECT_EQ(fs::read_symlink(dir / "download.stt.bad.2"), dir / "target");
  std::ifstream older(dir / "download.stt.bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "older");

  // A copy leaves the file where it was.
  writeText(list, "in use");
  EXPECT_EQ(copyAsideFile(list.string()), list.string() + ".bad.3");
  std::ifstream copy(dir / "download.stt.bad.3");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "in use");
  EXPECT_TRUE(fs::exists(list));

  // Nothing to move: said so, not thrown.
  const std::string text = setAsideAndTell((dir / "missing").string(), "is odd");
  EXPECT_NE(text.find("is odd, and cannot move"), std::string::npos) << text;
}

}  // namespace
}  // namespace mivel
