// Encoding and decoding TRAX messages: a 1-group and a 40-group transaction,
// with and without items (two per group). Each iteration is one message.

#include <benchmark/benchmark.h>
#include <traxcomm/transaction.h>

#include <memory>
#include <string>

#include "protocol/trax_codec.h"

namespace {

using traxcomm::Transaction;
using traxcomm::TransactionGroup;

// Takes the place of an error reporter and does nothing, so no reporting output disturbs the
// timings.
int ignoreError(const char*, const char*, int, int) { return 0; }

// Each benchmark run gets its own codec, so no state carries over from one run to the next.
std::unique_ptr<traxcomm::TraxCodec> makeCodec() {
  auto codec = std::make_unique<traxcomm::TraxCodec>();
  codec->SetErrorReporter(&ignoreError);
  codec->SetDefaultCommunity("anyone");
  return codec;
}

// A read transaction of `groups` groups with the value texts a reply would
// bring; with items, each group carries two.
std::unique_ptr<Transaction> makeTransaction(int groups, bool items, bool withTexts) {
  auto t =
      std::make_unique<Transaction>(items ? traxcomm::kReadItemsMessage : traxcomm::kReadMessage);
  for (int i = 0; i < groups; ++i) {
    // Codes count up from 100, so 40 groups use 100 to 139. Null texts make the request side of a
    // decode, where the values are still to come.
    auto* g = new TransactionGroup(items ? traxcomm::kReadItemsMessage : traxcomm::kReadMessage,
                                   100 + i, withTexts ? "100.0" : nullptr);
    if (items) {
      g->AddItem(155, withTexts ? "120.0" : nullptr);
      g->AddItem(156, withTexts ? "0.0" : nullptr);
    }
    t->AddGroup(g);
  }
  return t;
}

// One iteration is one message: the Time column is the time per message and
// items_per_second the messages per second.
void perMessage(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Encode(benchmark::State& state) {
  auto codec = makeCodec();
  auto t = makeTransaction(static_cast<int>(state.range(0)), state.range(1) != 0, true);
  for (auto _ : state) {
    // The same transaction is encoded again in each iteration, so building it is not part of the
    // time.
    int rc = codec->Encode(t.get());
    benchmark::DoNotOptimize(rc);
  }
  // Takes the length of the last encoded text for every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::string(t->Envelope()->RequestText()).size()));
  perMessage(state);
}

// The reply is made by encoding a transaction of the same shape with its texts filled in and using
// that request text as the reply text. Groups and items therefore match the request one for one.
void BM_DecodeReply(benchmark::State& state) {
  auto codec = makeCodec();
  int groups = static_cast<int>(state.range(0));
  bool items = state.range(1) != 0;
  auto reply = makeTransaction(groups, items, true);
  if (codec->Encode(reply.get()) != 0) {
    state.SkipWithError("the reply does not encode");
    return;
  }
  traxcomm::MessageEnvelope envelope(traxcomm::MessageEnvelope::kProtocolMessageCode,
                                     reply->Type());
  envelope.SetReplyText(reply->Envelope()->RequestText());
  auto request = makeTransaction(groups, items, false);
  // DecodeReply receives only the envelope, so the request it answers must be set on the codec
  // first. One request serves all iterations, so only the first starts from null texts.
  codec->SetCurrentTransaction(request.get());
  for (auto _ : state) {
    int rc = codec->DecodeReply(&envelope);
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::string(envelope.ReplyText()).size()));
  perMessage(state);
}

void BM_DecodeMessage(benchmark::State& state) {
  auto codec = makeCodec();
  auto alert = makeTransaction(static_cast<int>(state.range(0)), state.range(1) != 0, true);
  if (codec->Encode(alert.get()) != 0) {
    state.SkipWithError("the alert does not encode");
    return;
  }
  // A copy, so the input does not depend on the alert's envelope during the loop.
  std::string text = alert->Envelope()->RequestText();
  for (auto _ : state) {
    // The decoded transaction is destroyed at the end of each iteration, so the time covers
    // freeing it as well as building it.
    std::unique_ptr<Transaction> t = codec->DecodeMessage(text.c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  perMessage(state);
}

// Arguments: groups, items (0 or 1).
#define TRAX_SIZES \
  ArgNames({"groups", "items"})->Args({1, 0})->Args({1, 1})->Args({40, 0})->Args({40, 1})
// Each benchmark runs in four sizes; the largest, 40 groups with items, carries 80 items.
BENCHMARK(BM_Encode)->TRAX_SIZES;
BENCHMARK(BM_DecodeReply)->TRAX_SIZES;
BENCHMARK(BM_DecodeMessage)->TRAX_SIZES;

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
