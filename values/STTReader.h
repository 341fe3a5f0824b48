#pragma once

#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Exception.h"
#include "platform/StateFile.h"
#include "values/STTList.h"

namespace mivel {

// A malformed settings file; the message reads "file(line):text", e.g. "mivel.stt(5):indent".
class STTSyntaxError : public Exception {
 public:
  STTSyntaxError(const std::string& fileName, int64_t line, const std::string& message)
      : Exception(fileName + "(" + std::to_string(line) + "):" + message),
        line_(line),
        fileName_(fileName) {}
  int64_t line() const { return line_; }
  const std::string& fileName() const { return fileName_; }

 private:
  int64_t line_;
  std::string fileName_;
};

// Reads the indentation-structured tree text of the settings files. The indentation pattern
// holds one character per indentation step of a level: "s" or "S" a space, "t" or "T" a tab,
// anything else either.
class STTReader {
 public:
  void setPattern(std::string pattern) { pattern_ = std::move(pattern); }
  void setFileName(std::string fileName) { fileName_ = std::move(fileName); }
  // The most bytes a file may have (readStateFile's rule; that of the largest state file unless
  // set).
  void setLimit(uint64_t limit) { limit_ = limit; }
  // The whole file as a tree under a root node named after the file. Throws FileError when the
  // file cannot be opened, StateFileRefused when it is not a regular file or is past the limit,
  // and STTSyntaxError on bad indentation.
  std::shared_ptr<STTNode> read();
  // The same for text already read, as if it were the content of the file.
  std::shared_ptr<STTNode> parse(std::string_view text);
  // The most elements a read makes (0: no limit); the read stops at the line that would make
  // one more, and says where (truncatedAtLine), so that a long file costs no more memory than that.
  void setElementLimit(size_t limit) { elementLimit_ = limit; }
  // The line the last read stopped at for the element limit, or 0 when it read the whole file.
  int64_t truncatedAtLine() const { return truncatedAtLine_; }
  // Lines of the last read that make no element and are neither blank nor comment lines (text
  // before a "#" counts), and the first of them (0: none).
  int64_t freeTextLines() const { return freeTextLines_; }
  int64_t firstFreeTextLine() const { return firstFreeTextLine_; }
  // The element a line makes, or null for empty lines, comments and free text.
  STTListPtr parseLine(std::string_view line, int64_t& depth);
  // 1 + the number of whole indentation units at the start of the line.
  int64_t measureIndent(std::string_view indentation);

 private:
  [[noreturn]] void fail(const std::string& message) const;

  std::string fileName_;
  std::string pattern_ = "t";
  uint64_t limit_ = kDownloadListLimit;
  int64_t lineCounter_ = 0;
  size_t elementLimit_ = 0;
  int64_t truncatedAtLine_ = 0;
  int64_t freeTextLines_ = 0;
  int64_t firstFreeTextLine_ = 0;
};

// Writes the root's children (not the root itself), one element per line, each line ending in
// CR LF, indented by the pattern (one space per "s"/"S", one tab per other character).
class STTWriter {
 public:
  static void write(const STTList& root, const std::string& pattern, const std::string& fileName,
                    std::ios::openmode mode = std::ios::out | std::ios::trunc);
};

namespace stt {
inline std::shared_ptr<STTNode> read(const std::string& fileName, const std::string& pattern,
                                     uint64_t limit = kDownloadListLimit) {
  STTReader reader;
  reader.setFileName(fileName);
  reader.setPattern(pattern);
  reader.setLimit(limit);
  return reader.read();
}
inline void write(const STTList& root, const std::string& pattern, const std::string& fileName,
                  std::ios::openmode mode = std::ios::out | std::ios::trunc) {
  STTWriter::write(root, pattern, fileName, mode);
}
}  // namespace stt

}  // namespace mivel
