/*
 * Implements the settings-tree element. Siblings are linked by an owning next_ and a weak
 * previous_, and only the first element of a chain holds a weak parent_, so parent() walks back to
 * the chain's head before reading it. Navigation and lookup only follow these links, while append,
 * setChild and adopt are what set them. STTLeaf keeps a value with its text, and the quoting
 * helpers write text that the reader turns back into the same text.
 */
#include "values/STTList.h"

#include <typeinfo>

#include "runtime/Locker.h"

namespace mivel {

// Each step moves the next pointer out before the old element dies, so no destructor finds a long
// chain behind it. The walk stops at an element that something else still owns.
STTList::~STTList() {
  // Release a long sibling chain one element at a time instead of recursively.
  STTListPtr rest = std::move(next_);
  while (rest && rest.use_count() == 1) rest = std::move(rest->next_);
}

std::string STTList::notImplementedSubject() const {
  return "line(" + std::to_string(line_) + "): " + unqualifiedTypeName(typeid(*this));
}

STTListPtr STTList::append(STTListPtr element) {
  if (!element) return element;
  // Taken before the splice: chain X-Y appended to A in A-B gives A-X-Y-B, with B's previous set
  // to Y.
  STTListPtr chainLast = element->last();
  STTListPtr oldNext = std::move(next_);
  // The element no longer heads a chain, so parent() must reach the parent through the head
  // instead.
  element->parent_.reset();
  element->previous_ = weak_from_this();
  next_ = element;
  if (oldNext) {
    oldNext->previous_ = chainLast;
    chainLast->next_ = std::move(oldNext);
  }
  return element;
}

STTListPtr STTList::first() {
  STTListPtr at = shared_from_this();
  while (STTListPtr before = at->previous()) at = std::move(before);
  return at;
}

STTListPtr STTList::last() {
  STTListPtr at = shared_from_this();
  while (at->next_) at = at->next_;
  return at;
}

STTListPtr STTList::parent() const {
  const STTList* at = this;
  while (STTListPtr before = at->previous()) at = before.get();
  return at->parent_.lock();
}

STTListPtr STTList::top() {
  STTListPtr at = shared_from_this();
  while (STTListPtr up = at->parent()) at = std::move(up);
  return at;
}

std::string STTList::path() {
  std::string text = name_;
  // For root "a.stt", node "mivel" and leaf "port" this gives a.stt\mivel\port.
  for (STTListPtr up = parent(); up; up = up->parent()) text = up->name_ + "\\" + text;
  return text;
}

std::pair<std::string, int64_t> STTList::location() {
  return {top()->name_, line_};
}

int STTList::forEach(const Visitor& visitor) const {
  for (STTListPtr at = firstChild(); at; at = at->next_) {
    if (int result = visitor(at)) return result;
  }
  return 0;
}

STTListPtr STTList::search(const std::string& name) const {
  // Pre-order: an element comes before its children, and a child's whole subtree before the next
  // sibling. Searching from a leaf gives null.
  for (STTListPtr at = firstChild(); at; at = at->next_) {
    if (at->name_ == name) return at;
    if (STTListPtr found = at->search(name)) return found;
  }
  return nullptr;
}

STTListPtr STTList::find(const std::string& name) const {
  STTListPtr found = search(name);
  if (!found) throw NotFound(name + ": not found");
  return found;
}

STTListPtr STTList::childAt(size_t index) const {
  size_t k = 0;
  for (STTListPtr at = firstChild(); at; at = at->next_, ++k) {
    if (k == index) return at;
  }
  throw NotFound("index " + std::to_string(index));
}

std::vector<STTListPtr> STTList::findAll(const std::string& name) const {
  std::vector<STTListPtr> found;
  for (STTListPtr at = firstChild(); at; at = at->next_) {
    if (at->name_ == name) found.push_back(at);
    std::vector<STTListPtr> below = at->findAll(name);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

VariantPtr STTList::opIndex(const Variant& key) {
  if (key.typeMarker() == TypeMarker::kString) return find(key.toString());
  // Any non-text key is read as a number; a negative one wraps to a huge size_t and childAt throws
  // NotFound.
  return childAt(static_cast<size_t>(key.toLong()));
}

void STTList::adopt(STTList& element) {
  element.previous_.reset();
  element.parent_ = weak_from_this();
}

STTListPtr STTNode::setChild(STTListPtr element) {
  child_ = element;
  if (element) adopt(*element);
  return element;
}

STTLeaf::STTLeaf(int64_t line, std::string name, VariantPtr value)
    : STTList(line, std::move(name)), value_(value ? std::move(value) : std::make_shared<VNull>()) {
  text_ = value_->toString();
}

STTLeaf::STTLeaf(int64_t line, std::string name, std::string text)
    : STTList(line, std::move(name)),
      value_(std::make_shared<VString>(text)),
      text_(std::move(text)) {}

void STTLeaf::setValue(VariantPtr value) {
  value_ = value ? std::move(value) : std::make_shared<VNull>();
  text_ = value_->toString();
  replaced_ = true;
}

std::string STTLeaf::quoteString() const {
  // A line break cannot be written inside a value (it would end the line and let the rest be
  // read as further elements); it is written as a space.
  std::string text = text_;
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (value_->typeMarker() != TypeMarker::kString) return text;
  // Quoted: what the reader would otherwise cut or trim ("#", blanks at either end), and a
  // leading "'" that the reader would take for an opening quote.
  bool quote = text.find('#') != std::string::npos ||
               (!text.empty() && (isSTTBlank(text.front()) || isSTTBlank(text.back()) ||
                                  text.front() == '\''));
  // "a#b" becomes "'a#b'" and " x" is quoted for its leading blank, while "it's" stays as it is
  // because its quote is not leading.
  return quote ? quotedSTTText(text) : text;
}

std::string quotedSTTText(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

std::string readQuotedSTTText(std::string_view text, size_t& position) {
  std::string unquoted;
  // Starts one past the opening quote. For "'it''s' x" from 0 this returns "it's" with position 7.
  // Without a closing quote it takes the rest and leaves position at the end.
  for (++position; position < text.size(); ++position) {
    if (text[position] != '\'') {
      unquoted += text[position];
    } else if (position + 1 < text.size() && text[position + 1] == '\'') {
      unquoted += '\'';
      ++position;
    } else {
      ++position;
      break;
    }
  }
  return unquoted;
}

}  // namespace mivel
