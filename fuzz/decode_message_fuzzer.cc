// Feeds arbitrary bytes to TraxCodec::DecodeMessage as an alert. Whatever
// arrives, the decoder must stay inside its buffers and give null or a
// transaction. A decoded transaction of a type whose header carries its
// serial must survive encoding and decoding again unchanged.

#include <traxcomm/transaction.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_codec.h"
#include "protocol/trax_codec.h"

namespace {

using fuzzing::codec;

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Same header numbers that travel, same groups, items and texts in order.
bool sameMessage(traxcomm::Transaction* a, traxcomm::Transaction* b) {
  if (a->Type() != b->Type() || !sameText(a->Community(), b->Community())) return false;
  if (a->Type() != traxcomm::kServerNameMessage && a->Serial() != b->Serial()) return false;
  if (a->GroupCount() != b->GroupCount()) return false;
  traxcomm::TransactionGroup* g = a->FirstGroup();
  traxcomm::TransactionGroup* h = b->FirstGroup();
  for (; g != nullptr; g = a->NextGroup(), h = b->NextGroup()) {
    if (h == nullptr || g->Id() != h->Id() || g->Type() != h->Type()) return false;
    if (!sameText(g->Text(), h->Text()) || g->ItemCount() != h->ItemCount()) return false;
    traxcomm::CodedValue* i = g->FirstItem();
    traxcomm::CodedValue* j = h->FirstItem();
    for (; i != nullptr; i = g->NextItem(), j = h->NextItem()) {
      if (j == nullptr || i->code != j->code || !sameText(i->text(), j->text())) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<traxcomm::Transaction> message(codec()->DecodeMessage(text.c_str()));
  if (message == nullptr) return 0;
  if (message->Envelope() == nullptr ||
      !sameText(message->Envelope()->RequestText(), text.c_str())) {
    std::abort();
  }

  int rc = codec()->Encode(message.get());
  if (rc == traxcomm::trax::kUnsendableText) return 0;  // a community of more than 31
  if (rc == traxcomm::trax::kMessageTooLong) return 0;  // more than 65,535 characters
  if (rc != 0) std::abort();
  int type = message->Type();
  bool carriesSerial = type == 0 || type == 1 || type == 2 || type == 3 || type == 8 || type == 9;
  if (!carriesSerial) return 0;  // types 4 to 7 have no type fields to read back
  std::unique_ptr<traxcomm::Transaction> again(
      codec()->DecodeMessage(message->Envelope()->RequestText()));
  if (again == nullptr || !sameMessage(message.get(), again.get())) std::abort();
  return 0;
}
