// Feeds arbitrary bytes to TraxCodec::DecodeReply as the reply to a request
// with plain groups and a group with items. Whatever arrives, the decoder
// must stay inside its buffers and answer 0 or 5; the header a link reads to
// match a reply must say what the one-attribute decode says; a decoded
// request must encode again (or be refused with 147 for a community it
// cannot carry), and a new serial written into its text must give what a
// whole encode gives.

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

  int result = 0;
  const char* value = nullptr;
  std::size_t length = 0;
  int read = codec()->DecodeReadReply(reply.c_str(), 6, &result, &value, &length);
  traxcomm::trax::ReplyHeader header;
  int headed = codec()->ReadReplyHeader(reply.c_str(), &header);
  if ((read == 0) != (headed == 0)) std::abort();
  if (headed == 0) {
    std::size_t headerLength = 0;
    const char* headerValue = traxcomm::trax::GroupValue(header, reply.c_str(), 6, &headerLength);
    if (header.result != result || headerValue != value || headerLength != length) std::abort();
  }

  rc = codec()->Encode(&request);
  if (rc != 0 && rc != traxcomm::trax::kUnsendableText && rc != traxcomm::trax::kMessageTooLong) {
    std::abort();
  }
  if (rc == 0) {
    request.SetSerial(request.Serial() == 2147483647 ? 0 : request.Serial() + 1);
    int again = codec()->EncodeNewSerial(&request);
    if (again == traxcomm::trax::kMessageTooLong) return 0;  // one digit more at the limit
    if (again != 0) std::abort();
    std::string stamped = request.Envelope()->RequestText();
    if (codec()->Encode(&request) != 0 || stamped != request.Envelope()->RequestText()) {
      std::abort();
    }
  }
  return 0;
}
