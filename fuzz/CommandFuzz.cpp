// A frame as a peer sends it, read into the class of its code. Whatever arrives is either read
// or refused with NyBadCommand; what was read can be sent on, and sending it again after reading
// it back gives the same frame.

#include "Commands.h"
#include "FuzzTarget.h"
#include "protocol/NyBadCommand.h"

using namespace mivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<NyRawCommand> raw;
  try {
    raw = std::make_unique<NyRawCommand>(Bytes(data, data + size));
  } catch (const NyBadCommand&) {
    return 0;
  }
  FUZZ_CHECK(raw->size() <= size);
  FUZZ_CHECK(raw->payloadLength() + 1 == raw->length());
  const fuzz::CommandClass* kind = fuzz::commandClass(raw->code());
  if (kind == nullptr) return 0;
  Bytes sent;
  try {
    sent = kind->reencode(*raw);
  } catch (const NyBadCommand&) {
    return 0;
  }
  FUZZ_CHECK(sent.size() >= NyCommand::kHeaderSize);
  FUZZ_CHECK(sent[4] == raw->code());
  Bytes again = kind->reencode(NyRawCommand(sent));
  FUZZ_CHECK(again == sent);
  return 0;
}
