// The files a user edits or a crash leaves behind: any tree text, "mivel.stt" and
// "download.stt". Reading either succeeds or fails with the project's own exception; a tree that
// was read writes out to a file that reads back to the same tree, and so does a download list.

#include <algorithm>

#include "FuzzTarget.h"
#include "platform/Exception.h"
#include "runtime/Log.h"
#include "values/Configuration.h"
#include "values/STTReader.h"
#include "values/Settings.h"

using namespace mivel;

namespace {

enum Mode : uint8_t { kTree = 0, kSettings = 1, kDownloadList = 2 };

// A line break inside a value is written as a blank, or it would end the line.
std::string asWritten(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

// Names, kinds and value texts of the tree, in order, as one text.
std::string shape(const STTList& node) {
  std::string out;
  node.forEach([&](const STTListPtr& element) {
    out += element->name();
    if (element->isList()) {
      out += ":{" + shape(*element) + "}";
    } else {
      out += "=" + asWritten(std::static_pointer_cast<STTLeaf>(element)->text()) + ";";
    }
    return 0;
  });
  return out;
}

bool sameRecords(const std::vector<DownloadRecord>& a, const std::vector<DownloadRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool same = a[i].hash == b[i].hash && a[i].size == b[i].size &&
                      asWritten(a[i].name) == asWritten(b[i].name);
    if (!same) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logsSet = [] {
    logs::setDirectory(fuzz::scratchFolder());
    return true;
  }();
  (void)logsSet;
  fuzz::Input input(data, size);
  const uint8_t mode = input.byte() % 3;
  const std::string file = fuzz::scratchFile("input.stt", input.rest());
  const std::string copy = (fuzz::scratchFolder() / "copy.stt").string();
  try {
    switch (mode) {
      case kTree: {
        auto root = stt::read(file, "t");
        stt::write(*root, "t", copy);
        FUZZ_CHECK(shape(*stt::read(copy, "t")) == shape(*root));
        break;
      }
      case kSettings: {
        Configuration configuration;
        loadSettings(configuration, file);
        saveSettings(configuration, copy);
        Configuration again;
        loadSettings(again, copy);
        FUZZ_CHECK(again.listeningPort() == configuration.listeningPort());
        FUZZ_CHECK(again.lineSpeed() == configuration.lineSpeed());
        for (size_t i = 0; i < 3; ++i) {
          FUZZ_CHECK(again.keyword(i) == asWritten(configuration.keyword(i)));
        }
        // A value with a line break in it is read whole now that a bad line no longer fails the
        // file; it comes back as written.
        FUZZ_CHECK(again.downloadFolder() == asWritten(configuration.downloadFolder()));
        FUZZ_CHECK(again.uploadFolder() == asWritten(configuration.uploadFolder()));
        FUZZ_CHECK(again.cacheFolder() == asWritten(configuration.cacheFolder()));
        FUZZ_CHECK(again.queryLinks() == configuration.queryLinks());
        break;
      }
      default: {
        std::vector<DownloadRecord> records = readDownloadRecords(file);
        writeDownloadRecords(records, copy);
        FUZZ_CHECK(sameRecords(readDownloadRecords(copy), records));
        break;
      }
    }
  } catch (const Exception&) {
    // A file that cannot be read is reported to the user; only the project's own failures count.
  }
  return 0;
}
