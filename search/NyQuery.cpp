/*
 * Holds a query command's fields, checks each one against the limits of its wire form when it is
 * set, and converts between those fields and the command payload. parsePayload reads the flags,
 * identifier, keyword, trip, via-node list and key list in that order, and replaces the fields
 * only once all of them have been read. buildPayload writes them back in the same order and byte
 * orders. toString and describe render the fields as text, and dump releases the variable-length
 * data.
 */
#include "search/NyQuery.h"

#include <atomic>

#include "protocol/NyBadCommand.h"
#include "protocol/WireFormatError.h"
#include "protocol/WireText.h"

namespace mivel {

namespace {

// Shared by every thread of the process; the atomic pre-increment in nextQueryId gives each call a
// distinct value until the 32-bit counter wraps.
std::atomic<uint32_t> queryCounter{0};

const char* yesNo(bool value) {
  return value ? "true" : "false";
}

// The flags, identifier, keyword, trip and both counts; the two diagnostic texts put different
// breaks between the counts.
std::string summary(const NyQuery& query, const char* betweenCounts) {
  return "QR: " + std::to_string(query.qr()) + ", DIFFUSION: " + yesNo(query.diffusion()) +
         ", DOWNSTREAM: " + yesNo(query.downstream()) + ", BBS: " + yesNo(query.bbs()) +
         "\nQUERY ID: " + std::to_string(query.queryId()) + ", KEYWORD: " + query.keyword() +
         "\nTRIP: " + query.trip() +
         "\nViaNode.length: " + std::to_string(query.viaNodes().size()) + betweenCounts +
         "Key.length: " + std::to_string(query.keys().size()) + "\n";
}

// Shared by setViaNodes, addViaNode and buildPayload, so any list that passes fits the one-byte
// count written on the wire.
void checkViaNodeCount(size_t count) {
  if (count > NyQuery::kMaxViaNodes) {
    throw WireFormatError("Query: more than 255 via nodes");
  }
}

void checkKeyCount(size_t count) {
  if (count > NyQuery::kMaxKeys) throw WireFormatError("Query: more than 65535 keys");
}

}  // namespace

uint32_t NyQuery::nextQueryId() {
  return ++queryCounter;
}

void NyQuery::setQr(uint8_t qr) {
  if (qr > 1) throw WireFormatError("Query: Q/R is neither 0 nor 1");
  qr_ = qr;
}

// The wire form is built first, so a keyword it rejects leaves both keyword_ and wireKeyword_ as
// they were. Keeping the two in step lets buildPayload write wireKeyword_ behind a one-byte
// length.
void NyQuery::setKeyword(const std::string& keyword) {
  std::string wire = toWireText(keyword, kMaxKeywordLength, "Query: keyword");
  keyword_ = keyword;
  wireKeyword_ = std::move(wire);
}

void NyQuery::setTrip(const std::string& trip) {
  // Eleven bytes is the whole padded field. A trip of 9 to 11 bytes is accepted and sent, but
  // parsePayload reads back only its first 8.
  if (trip.size() > kTripLength) throw WireFormatError("Query: trip is longer than 11 bytes");
  trip_ = trip;
}

void NyQuery::setViaNodes(std::vector<ViaNode> viaNodes) {
  checkViaNodeCount(viaNodes.size());
  viaNodes_ = std::move(viaNodes);
}

void NyQuery::addViaNode(const ViaNode& viaNode) {
  // Checking size + 1 before push_back means a full list throws and stays unchanged; with 255
  // nodes already held, the next add fails.
  checkViaNodeCount(viaNodes_.size() + 1);
  viaNodes_.push_back(viaNode);
}

void NyQuery::setKeys(std::vector<NyKeyInformation> keys) {
  checkKeyCount(keys.size());
  keys_ = std::move(keys);
}

void NyQuery::addKey(const NyKeyInformation& key) {
  checkKeyCount(keys_.size() + 1);
  keys_.push_back(key);
}

void NyQuery::parsePayload(ByteView payload) {
  // Any other command code is rejected before a byte is read.
  if (code_ != static_cast<uint8_t>(CommandCode::Query)) throw NyBadCommand("Query: クエリでない");
  WireReader in(payload);
  const char* tooShort = "Query: データ不足";
  // The 9 bytes are the four one-byte fields (Q/R and three flags), the 4-byte query id and the
  // keyword length byte.
  in.need(9, tooShort);
  const uint8_t qr = in.u8(tooShort);
  if (qr > 1) throw NyBadCommand("Query: Q/R範囲外");
  const bool diffusion = in.u8(tooShort) != 0;
  const bool downstream = in.u8(tooShort) != 0;
  const bool bbs = in.u8(tooShort) != 0;
  const uint32_t queryId = in.u32le(tooShort);
  const uint8_t keywordLength = in.u8(tooShort);

  // The keyword length is a single byte, so at most 255 bytes are taken; fewer remaining bytes
  // throw.
  ByteView wireKeyword = in.bytes(keywordLength, "Query: キーワード長異常");
  std::string keyword = fromWireText(wireKeyword);

  ByteView tripField = in.bytes(kTripLength, "Query: トリップ異常");
  // The full 11-byte field is consumed so the later fields stay aligned, but only its first 8
  // bytes count, cut at the first zero byte.
  const ByteView trip = untilZero(tripField.first(kTripReadLength));

  const uint8_t viaCount = in.u8("Query: 経由ノード情報リスト数");
  std::vector<ViaNode> viaNodes;
  viaNodes.reserve(viaCount);
  for (size_t k = 0; k < viaCount; ++k) {
    const char* badVia = "Query: 経由ノード異常";
    // Each via node is 6 bytes: a 4-byte address in big-endian order, then a 2-byte port in
    // little-endian order.
    in.need(6, badVia);
    const uint32_t address = in.u32be(badVia);
    const uint16_t port = in.u16le(badVia);
    viaNodes.emplace_back(address, port);
  }

  const uint16_t keyCount = in.u16le("Query: キー情報リスト個数");
  std::vector<NyKeyInformation> keys;
  ByteView rest = in.rest();
  for (size_t k = 0; k < keyCount; ++k) {
    NyKeyInformation key;
    key.parse(rest);
    keys.push_back(std::move(key));
  }

  // Fields are assigned only here, after every read has succeeded, so a payload that throws leaves
  // the previous query intact.
  qr_ = qr;
  diffusion_ = diffusion;
  downstream_ = downstream;
  bbs_ = bbs;
  queryId_ = queryId;
  keyword_ = std::move(keyword);
  wireKeyword_ = std::string(textView(wireKeyword));
  trip_ = std::string(textView(trip));
  viaNodes_ = std::move(viaNodes);
  keys_ = std::move(keys);
}

Bytes NyQuery::buildPayload() {
  // The counts are checked again so the one- and two-byte casts below cannot truncate.
  checkViaNodeCount(viaNodes_.size());
  checkKeyCount(keys_.size());
  Bytes payload;
  appendU8(payload, qr_);
  appendU8(payload, diffusion_ ? 1 : 0);
  appendU8(payload, downstream_ ? 1 : 0);
  appendU8(payload, bbs_ ? 1 : 0);
  appendU32le(payload, queryId_);
  appendU8(payload, static_cast<uint8_t>(wireKeyword_.size()));
  appendBytes(payload, byteView(wireKeyword_));
  appendPadded(payload, byteView(trip_), kTripLength);
  appendU8(payload, static_cast<uint8_t>(viaNodes_.size()));
  for (const ViaNode& via : viaNodes_) {
    appendU32be(payload, via.address());
    appendU16le(payload, via.port());
  }
  appendU16le(payload, static_cast<uint16_t>(keys_.size()));
  for (const NyKeyInformation& key : keys_) appendBytes(payload, key.toBytes());
  return payload;
}

std::string NyQuery::toString() const {
  // The ", " separator keeps both counts on one line. Via nodes then follow one per tab-indented
  // line, and keys are left out.
  std::string out = summary(*this, ", ");
  for (const ViaNode& via : viaNodes_) out += "\t- " + via.toString() + "\n";
  return out;
}

std::string NyQuery::describe() const {
  // The counts are split over two lines, and every via node and key text is appended with no
  // separator.
  std::string out = summary(*this, "\n, ");
  for (const ViaNode& via : viaNodes_) out += via.toString();
  for (const NyKeyInformation& key : keys_) out += key.toString();
  return out;
}

void NyQuery::dump() {
  // The flags and query id are kept; shrink_to_fit also asks the lists to give back their storage.
  keys_.clear();
  keys_.shrink_to_fit();
  viaNodes_.clear();
  viaNodes_.shrink_to_fit();
  keyword_.clear();
  wireKeyword_.clear();
  trip_.clear();
}

}  // namespace mivel
