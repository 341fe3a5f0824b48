/*
 * Turns settings text into an STTList tree and writes one back. parse splits the text into lines,
 * and parseLine makes at most one element per line, taking its depth from measureIndent. That
 * depth, compared with the previous element's, decides whether the new element follows it, becomes
 * its first child, or follows the last sibling of an ancestor. Counters for stray text and the
 * element limit are reset at each parse and read afterwards. The writer puts each element on its
 * own line, and that line reads back one level deeper.
 */
#include "values/STTReader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/FileError.h"

namespace mivel {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSTTBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSTTBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The value text after "=": a quoted value up to its closing quote ("''" is one quote), or a
// plain value up to a "#".
std::string leafText(std::string_view rest) {
  rest = trim(rest);
  // Text after a closing quote is dropped; a plain value keeps the blanks before its "#", so "5 #
  // c" gives "5 ".
  if (!rest.empty() && rest.front() == '\'') {
    size_t position = 0;
    return readQuotedSTTText(rest, position);
  }
  return std::string(rest.substr(0, rest.find('#')));
}

}  // namespace

void STTReader::fail(const std::string& message) const {
  throw STTSyntaxError(fileName_, lineCounter_, message);
}

int64_t STTReader::measureIndent(std::string_view indentation) {
  if (indentation.empty()) return 1;
  if (pattern_.empty()) fail("indent");
  size_t position = 0;
  int64_t units = 0;
  // Each character must fit the pattern's character at its place, and one whole pass of the
  // pattern is one unit. With "ss", four spaces give depth 3 and three spaces fail.
  for (char c : indentation) {
    char want = pattern_[position];
    if ((want == 's' || want == 'S') && c != ' ') fail("indent");
    if ((want == 't' || want == 'T') && c != '\t') fail("indent");
    if (++position == pattern_.size()) {
      position = 0;
      ++units;
    }
  }
  if (position != 0) fail("indent");
  return 1 + units;
}

STTListPtr STTReader::parseLine(std::string_view line, int64_t& depth) {
  if (line.empty()) return nullptr;
  size_t indentEnd = 0;
  while (indentEnd < line.size() && (line[indentEnd] == ' ' || line[indentEnd] == '\t')) {
    ++indentEnd;
  }
  // Measured before the line is classified, so an indented comment line that does not fit the
  // pattern also fails.
  depth = measureIndent(line.substr(0, indentEnd));
  // The first of ":", "=" or "#" decides: none or "#" makes no element, ":" a node, "=" a leaf.
  size_t mark = line.find_first_of(":=#", indentEnd);
  if (mark == std::string_view::npos || line[mark] == '#') return nullptr;
  std::string name(trim(line.substr(indentEnd, mark - indentEnd)));
  if (name.empty()) name = "_";
  if (line[mark] == ':') return std::make_shared<STTNode>(lineCounter_, std::move(name));
  return std::make_shared<STTLeaf>(lineCounter_, std::move(name), leafText(line.substr(mark + 1)));
}

std::shared_ptr<STTNode> STTReader::read() {
  std::optional<std::string> content = readStateFile(fileName_, limit_);
  if (!content) throw FileError("cannot open " + fileName_);
  return parse(*content);
}

std::shared_ptr<STTNode> STTReader::parse(std::string_view text) {
  // The root stands at depth 0, so the first element, at depth 1, becomes its first child.
  auto root = std::make_shared<STTNode>(0, fileName_);
  STTListPtr current = root;
  int64_t previousDepth = 0;
  lineCounter_ = 0;
  freeTextLines_ = 0;
  firstFreeTextLine_ = 0;
  truncatedAtLine_ = 0;
  size_t elements = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineCounter_;
    // A "\r" before the "\n" is removed, so CR LF and LF files read alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int64_t depth = 0;
    STTListPtr element = parseLine(line, depth);
    if (!element) {
      // Blank lines and comment lines are the format's own; anything else is stray text.
      const size_t first = line.find_first_not_of(" \t");
      if (first != std::string_view::npos && line[first] != '#') {
        if (freeTextLines_++ == 0) firstFreeTextLine_ = lineCounter_;
      }
      continue;
    }
    // With a limit of 3, the fourth element stops the read at its line; the three before it stay.
    if (elementLimit_ != 0 && elements++ == elementLimit_) {
      truncatedAtLine_ = lineCounter_;
      break;
    }
    if (depth == previousDepth) {
      current->append(element);
    } else if (depth > previousDepth) {
      // Only a node takes children, and only one level down: a line indented under a leaf, or one
      // two levels deeper, fails.
      if (!current->isList() || depth != previousDepth + 1) fail("indent");
      current->setChild(element);
    } else {
      STTListPtr at = current;
      // One ancestor per level left: from depth 3 to depth 1 takes two steps, and the element
      // follows that ancestor's last sibling.
      for (int64_t k = depth; k < previousDepth; ++k) {
        at = at->parent();
        if (!at) fail("indent");
      }
      at->last()->append(element);
    }
    current = element;
    previousDepth = depth;
  }
  return root;
}

namespace {

void writeElement(std::ostream& out, const STTListPtr& element, const std::string& unit,
                  int depth) {
  for (int k = 0; k < depth; ++k) out << unit;
  if (element->isList()) {
    out << element->name() << ":\r\n";
    element->forEach([&](const STTListPtr& child) {
      writeElement(out, child, unit, depth + 1);
      return 0;
    });
  } else if (element->name().empty()) {
    out << "= " << element->quoteString() << "\r\n";
  } else {
    out << element->name() << " = " << element->quoteString() << "\r\n";
  }
}

}  // namespace

void STTWriter::write(const STTList& root, const std::string& pattern, const std::string& fileName,
                      std::ios::openmode mode) {
  std::string unit;
  for (char c : pattern) unit += (c == 's' || c == 'S') ? ' ' : '\t';
  // Cleared so a failed open reports only an error code set by the open itself.
  errno = 0;
  std::ofstream out(fileName, mode | std::ios::out | std::ios::binary);
  if (!out) {
    const int error = errno;
    throw FileError("cannot open " + fileName +
                    (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  }
  root.forEach([&](const STTListPtr& child) {
    writeElement(out, child, unit, 0);
    return 0;
  });
  // Closing flushes the stream, so the check after it also catches a write that failed at the
  // flush.
  out.close();
  if (!out) throw FileError("cannot write " + fileName);
}

}  // namespace mivel
