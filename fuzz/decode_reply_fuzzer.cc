// Feeds arbitrary bytes to TraxCodec::DecodeReply as the reply to a request
// with plain groups and a group with items. Whatever arrives, the decoder
// must stay inside its buffers and answer 0 or 5; a decoded request must
// encode again (or be refused with 147 for a community it cannot carry).

#include <traxcomm/transaction.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_codec.h"
#include "protocol/trax_codec.h"

using fuzzing::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using traxcomm::Transaction;
  using traxcomm::TransactionGroup;
  std::string reply(reinterpret_cast<const char*>(data), size);

  Transaction request(traxcomm::kReadItemsMessage);
  request.AddGroup(new TransactionGroup(traxcomm::kReadMessage, 6, nullptr));
  auto* items = new TransactionGroup(traxcomm::kReadItemsMessage, 166, nullptr);
  items->AddItem(155, "old");
  request.AddGroup(items);
  request.AddGroup(new TransactionGroup(traxcomm::kReadMessage, 0, "x"));

  traxcomm::MessageEnvelope envelope(traxcomm::MessageEnvelope::kProtocolMessageCode,
                                     request.Type());
  envelope.SetReplyText(reply.c_str());
  codec()->SetCurrentTransaction(&request);
  int rc = codec()->DecodeReply(&envelope);
  codec()->SetCurrentTransaction(nullptr);
  if (rc != 0 && rc != traxcomm::trax::kMalformed) std::abort();
  if (request.GroupCount() != 3) std::abort();

  rc = codec()->Encode(&request);
  if (rc != 0 && rc != traxcomm::trax::kUnsendableText && rc != traxcomm::trax::kMessageTooLong) {
    std::abort();
  }
  return 0;
}
