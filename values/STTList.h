#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "values/Variant.h"

namespace mivel {

class STTList;
using STTListPtr = std::shared_ptr<STTList>;

// The white space the reader trims around names and values. The writer quotes a value that
// starts or ends with it, so both must agree on what it is.
inline bool isSTTBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The text in single quotes, each quote inside it doubled: "it's" gives "'it''s'".
std::string quotedSTTText(std::string_view text);
// Reads back a quoted text whose opening quote is at text[position], up to its closing quote or
// the end of the text; position is left after it.
std::string readQuotedSTTText(std::string_view text, size_t& position);

// An element of a settings tree: a named node holding children (STTNode) or a named leaf
// holding one value (STTLeaf). Siblings form a chain; only the first of a chain records the
// parent. Elements are always held by shared_ptr (make them with make_shared).
class STTList : public Variant, public std::enable_shared_from_this<STTList> {
 public:
  using Visitor = std::function<int(const STTListPtr&)>;

  STTList(int64_t line, std::string name) : line_(line), name_(std::move(name)) {}
  ~STTList() override;
  STTList(const STTList&) = delete;
  STTList& operator=(const STTList&) = delete;

  virtual bool isList() const = 0;
  bool isLeaf() const { return !isList(); }
  virtual VariantPtr value() const { notImplemented("value"); }
  virtual STTListPtr child() const { notImplemented("child"); }
  // Makes element this node's first child.
  virtual STTListPtr setChild(STTListPtr) { notImplemented("setChild"); }
  virtual std::string quoteString() const { notImplemented("quoteString"); }

  // Links element (with any siblings that follow it) as this element's next sibling; the old
  // next sibling then follows the last of them.
  STTListPtr append(STTListPtr element);
  // The same splice, for a chain of siblings.
  STTListPtr insert(STTListPtr chain) { return append(std::move(chain)); }

  STTListPtr parent() const;
  STTListPtr next() const { return next_; }
  STTListPtr previous() const { return previous_.lock(); }
  STTListPtr first();
  STTListPtr last();
  // The outermost ancestor (the root of a tree read from a file).
  STTListPtr top();
  // The names from the outermost ancestor down to this element, joined with "\".
  std::string path();
  // The top's name (the file) and this element's line.
  std::pair<std::string, int64_t> location();
  const std::string& name() const { return name_; }
  int64_t line() const { return line_; }

  // Visits the children in order until the visitor returns non-zero; returns that value.
  int forEach(const Visitor& visitor) const;
  // The first element of that name, depth-first in child order; NotFound "<name>: not found".
  STTListPtr find(const std::string& name) const;
  // The index-th child from 0; NotFound "index <index>".
  STTListPtr childAt(size_t index) const;
  // Every element of that name in the subtree, depth-first.
  std::vector<STTListPtr> findAll(const std::string& name) const;
  // What find looks for, or null.
  STTListPtr search(const std::string& name) const;

  // A text key finds by name, a number takes the child at that index.
  VariantPtr opIndex(const Variant& key) override;

 protected:
  std::string notImplementedSubject() const override;
  // Records this element as the parent of element, now the first of its chain.
  void adopt(STTList& element);
  // The first child, or null (a leaf has none).
  virtual STTListPtr firstChild() const { return nullptr; }

 private:
  std::weak_ptr<STTList> parent_;
  STTListPtr next_;
  std::weak_ptr<STTList> previous_;
  int64_t line_;
  std::string name_;
};

class STTNode : public STTList {
 public:
  STTNode(int64_t line, std::string name) : STTList(line, std::move(name)) {}

  bool isList() const override { return true; }
  TypeMarker typeMarker() const override { return TypeMarker::kNode; }
  STTListPtr child() const override { return child_; }
  STTListPtr setChild(STTListPtr element) override;

 protected:
  STTListPtr firstChild() const override { return child_; }

 private:
  STTListPtr child_;
};

class STTLeaf : public STTList {
 public:
  // A leaf holding a value; its text is the value's text form.
  STTLeaf(int64_t line, std::string name, VariantPtr value);
  // A leaf as read from a file: the value is the text as a string.
  STTLeaf(int64_t line, std::string name, std::string text);

  bool isList() const override { return false; }
  TypeMarker typeMarker() const override { return TypeMarker::kLeaf; }
  VariantPtr value() const override { return value_; }
  // The value as written to a file (see the writer).
  std::string quoteString() const override;
  void setValue(VariantPtr value);
  // The value's text as read or as given.
  const std::string& text() const { return text_; }
  bool valueReplaced() const { return replaced_; }

  int typeCode() const override { return value_->typeCode(); }
  int64_t toLong() const override { return value_->toLong(); }
  long double toReal() const override { return value_->toReal(); }
  std::string toString() const override { return value_->toString(); }
  bool toBool() const override { return value_->toBool(); }

 private:
  VariantPtr value_;
  std::string text_;
  bool replaced_ = false;
};

}  // namespace mivel
