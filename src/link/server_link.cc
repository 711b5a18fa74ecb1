#include "link/server_link.h"

#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>
#include <traxcomm/traxcomm.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/locked_list.h"
#include "core/nt_sync.h"
#include "core/observer_registry.h"
#include "core/text.h"
#include "core/thread.h"
#include "log/error_log.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/adopt_group.h"
#include "protocol/message_framer.h"
#include "protocol/trax_codec.h"
#include "transport/socket_channel.h"
#include "transport/transport_channel.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// When a channel answers "nothing yet" at once, the link looks again after
// this long instead of spinning.
constexpr int kRetryPauseMs = 10;

static_assert(ServerLink::kMaxMessageLength == trax::kMaxMessageLength,
              "the link reads what the codec may write");

// The link's error-log lines: source tag and line numbers.
constexpr char kLogTag[] = "link";
constexpr int kLineDiscardedReply = 412;
constexpr int kLineNoShutdown = 413;
// Replies discarded in one exchange beyond this many are not logged one by
// one: a server that floods the channel must not flood the log too.
constexpr int kMaxDiscardLines = 8;

// Where a link's numbering of its requests starts: from the clock, kept
// well clear of the small numbers a server might count its replies with.
int firstSerial() {
  unsigned long long t =
      static_cast<unsigned long long>(platform::monotonicMilliseconds()) * 7919u +
      static_cast<unsigned long long>(platform::calendarSeconds());
  return static_cast<int>(100000u + t % 1000000000u);
}

}  // namespace

LinkThread::LinkThread(bool withStopInterrupter)
    : stopInterrupter_(withStopInterrupter ? std::make_unique<platform::Interrupter>() : nullptr) {}

LinkThread::~LinkThread() = default;

const platform::Interrupter* LinkThread::stopInterrupter() const {
  return stopInterrupter_ != nullptr && stopInterrupter_->valid() ? stopInterrupter_.get()
                                                                  : nullptr;
}

// Stop is set before the interrupter is raised, so a body whose socket wait
// it ends sees the stop.
int LinkThread::stop() {
  stop_->set();
  if (stopInterrupter_ != nullptr) stopInterrupter_->raise();
  return Thread::stop();
}

int LinkThread::stopAndWait() {
  stop_->set();
  if (stopInterrupter_ != nullptr) stopInterrupter_->raise();
  return Thread::stopAndWait();
}

void LinkThread::requestStop() {
  stop_->set();
  wake_->set();
  if (stopInterrupter_ != nullptr) stopInterrupter_->raise();
}

void LinkThread::startSignal() { wake_->set(); }

// --- LinkCore --------------------------------------------------------------

LinkCore::LinkCore(AttributeObject* owner)
    : owner_(owner), eventQueue_(new LockedList()), requestLock_(std::make_unique<NtMutex>()) {}

LinkCore::~LinkCore() {
  if (owner_ != nullptr) owner_->Unregister(codes::kStopPolling, this);
  eventQueue_.reset();
  requestLock_.reset();
  codec_.reset();
}

int LinkCore::CreateCodec() {
  codec_ = std::make_unique<TraxCodec>();
  return 0;
}

// --- ServerLink: construction and destruction ------------------------------

ServerLink::ServerLink(AttributeObject* owner, const char* serverName, const LinkTimings& timings)
    : LinkCore(owner),
      timings_(timings),
      serverName_(serverName != nullptr ? serverName : ""),
      wakeEvent_(new NtEvent()),
      nextSerial_(firstSerial()) {
  for (MessageBuffer* b : {&replyBuffer_, &alertBuffer_}) {
    b->data.reset(new char[kInitialBufferSize]());
    b->size = kInitialBufferSize;
  }
  CreateCodec();
}

void ServerLink::Shutdown() {
  if (shutDown_.exchange(true)) return;
  // Ends a polling step that waits between cycles, and tells Transact that
  // failures from here on are no loss of the link.
  wakeEvent_->set();
  StopPollThread();
  JoinRetiredPollThread();
  StopAlertThread();
  // No thread reads them any more.
  if (requestChannel_ != nullptr) requestChannel_->close();
  if (alertChannel_ != nullptr) alertChannel_->close();
}

ServerLink::~ServerLink() {
  bool threadsLeft;
  {
    platform::MutexLock hold(&threadMutex_);
    threadsLeft = alertThread_ != nullptr || pollThread_ != nullptr || retiredPoll_ != nullptr;
  }
  if (threadsLeft) {
    // Stopping them now would race the destruction of the leaf they call.
    LogLine(kLineNoShutdown, "Link to %s deleted without Shutdown", serverName());
    std::abort();
  }
}

void ServerLink::SetChannelStopSignal(TransportChannel* channel, Event* stopSignal) {
  if (auto* socket = dynamic_cast<SocketChannel*>(channel)) socket->setStopSignal(stopSignal);
}

void ServerLink::StopPollThread() {
  std::unique_ptr<ThreadRunner> runner;
  {
    platform::MutexLock hold(&threadMutex_);
    runner = std::move(pollThread_);
  }
  if (runner == nullptr) return;
  auto* thread = static_cast<LinkThread*>(runner->thread());
  if (thread->isCurrent()) {
    // Asked from inside one of the poll thread's own deliveries: it cannot
    // wait for itself. It ends after the current step.
    thread->requestStop();
    std::unique_ptr<ThreadRunner> older;
    {
      platform::MutexLock hold(&threadMutex_);
      older = std::move(retiredPoll_);
      retiredPoll_ = std::move(runner);
    }
    return;  // older is joined and destroyed on the way out
  }
  thread->stopAndWait();
}

namespace {
platform::ThreadSlot runningLinkThread;
}  // namespace

LinkThread* LinkThread::current() { return static_cast<LinkThread*>(runningLinkThread.get()); }

void LinkThread::markRunning() {
  runningOn_.store(std::this_thread::get_id());
  runningLinkThread.set(this);
}

void ServerLink::JoinRetiredPollThread() {
  std::unique_ptr<ThreadRunner> retired;
  {
    platform::MutexLock hold(&threadMutex_);
    retired = std::move(retiredPoll_);
  }
  retired.reset();  // sets stop and joins
}

void ServerLink::StopAlertThread() {
  std::unique_ptr<ThreadRunner> runner = std::move(alertThread_);
  if (runner == nullptr) return;
  auto* thread = static_cast<LinkThread*>(runner->thread());
  if (thread->isCurrent()) {
    thread->requestStop();
  } else {
    thread->stopAndWait();
  }
  SetChannelStopSignal(alertChannel_.get(), nullptr);
}

bool ServerLink::hasPollThread() const {
  platform::MutexLock hold(&threadMutex_);
  return pollThread_ != nullptr;
}

Transaction* ServerLink::pollingTransaction() const {
  MutexLock hold(requestLock_.get());
  return pollList_ != nullptr ? static_cast<Transaction*>(pollList_->first()) : nullptr;
}

// --- Events ----------------------------------------------------------------

int ServerLink::Update(EventRecord* event) {
  if (event == nullptr) return 0;
  if (event->Code() == codes::kStopPolling) {
    StopPollThread();
    return 0;
  }
  if (event->Code() != codes::kLinkState) return 0;
  switch (decimalValue(event->Text())) {
    case codes::kLinkStateEstablished:
      state_ = kEstablished;
      down_ = 0;
      break;
    case codes::kLinkStateLost:
      state_ = kLost;
      down_ = 1;
      break;
    case 301:
    case 337:
    case 383:
      state_ = kOtherState;
      break;
    default:
      break;
  }
  return 0;
}

int ServerLink::DeliverQueued() {
  if (eventQueue_ == nullptr) return codes::kNoCodec;
  for (;;) {
    std::unique_ptr<EventRecord> event;
    {
      // Taking the head and unlinking it is one step, so two threads never
      // deliver the same event.
      MutexLock hold(eventQueue_->lock());
      event.reset(static_cast<EventRecord*>(eventQueue_->first()));
      if (event == nullptr) return 0;
      eventQueue_->remove(event.get());
    }
    AttributeObject::Update(event.get());
  }
}

int ServerLink::DeliverAlert(const char* text) {
  if (codec_ == nullptr || text == nullptr) return 0;
  // A malformed alert (the codec logs it) delivers what it holds, if
  // anything, and says it was malformed.
  int decoded = 0;
  std::unique_ptr<Transaction> alert = codec_->DecodeMessage(text, &decoded);
  if (alert == nullptr) return decoded;
  for (TransactionGroup* g = alert->FirstGroup(); g != nullptr; g = alert->NextGroup()) {
    if (g->GroupStatus() != 0) continue;
    EventRecord event(g->Id(), g->Text());
    for (CodedValue* item = g->FirstItem(); item != nullptr; item = g->NextItem()) {
      event.AddExtra(new CodedValue(*item));  // owned by the event
    }
    AttributeObject::Update(&event);
  }
  return decoded;
}

// --- Registration into the polling transaction -----------------------------

std::unique_ptr<Transaction> ServerLink::RebuildPolling(int added, int removed) {
  auto next = std::make_unique<Transaction>(kReadMessage);
  Transaction* current =
      pollList_ != nullptr ? static_cast<Transaction*>(pollList_->first()) : nullptr;
  if (current != nullptr) {
    for (TransactionGroup* g = current->FirstGroup(); g != nullptr; g = current->NextGroup()) {
      if (g->Id() == removed) continue;
      adoptGroup(next.get(), std::make_unique<TransactionGroup>(kReadMessage, g->Id(), g->Text()));
    }
  }
  if (added != 0 && next->FindGroup(added) == nullptr) {
    adoptGroup(next.get(), std::make_unique<TransactionGroup>(kReadMessage, added, "0"));
  }
  if (codec_->ValidateAndEncode(next.get()) != 0) return nullptr;
  return next;
}

void ServerLink::InstallPolling(std::unique_ptr<Transaction> next) {
  if (pollList_ == nullptr) pollList_.reset(new LockedList());
  std::unique_ptr<Transaction> old(static_cast<Transaction*>(pollList_->first()));
  if (old != nullptr) pollList_->remove(old.get());
  Transaction* installed = next.release();
  if (installed != nullptr) pollList_->append(installed);
  pollCursor_.reset(pollList_->newIterator());
  if (currentPoll_ == old.get()) currentPoll_ = installed;
  ++pollGeneration_;
}

int ServerLink::Register(int code, AttributeObject* observer) {
  // The registry first, and never under the request lock: a delivery on
  // another thread may be waiting for that lock.
  AttributeObject::Register(code, observer);
  if (codec_ == nullptr || !codec_->IsPolled(code)) return 0;
  MutexLock hold(requestLock_.get());
  ObserverRegistry* observers = registry();
  if (observers == nullptr || observers->ObserverCount(code) == 0) return 0;  // gone again
  Transaction* current = pollingTransaction();
  if (current == nullptr || current->FindGroup(code) == nullptr) {
    std::unique_ptr<Transaction> next = RebuildPolling(code, 0);
    if (next == nullptr) return 0;
    InstallPolling(std::move(next));
  }
  // A registration revives polling that a failed exchange stopped.
  if (currentPoll_ == nullptr) currentPoll_ = pollingTransaction();
  return 0;
}

int ServerLink::Unregister(int code, AttributeObject* observer) {
  AttributeObject::Unregister(code, observer);
  if (codec_ == nullptr) return 0;
  MutexLock hold(requestLock_.get());
  Transaction* current = pollingTransaction();
  if (current == nullptr || current->FindGroup(code) == nullptr) return 0;
  ObserverRegistry* observers = registry();
  if (observers != nullptr && observers->ObserverCount(code) > 0) return 0;
  std::unique_ptr<Transaction> next = RebuildPolling(0, code);
  if (next != nullptr) InstallPolling(std::move(next));
  return 0;
}

// --- Exchanges ---------------------------------------------------------------

void ServerLink::LogLine(int line, const char* format, ...) const {
  char text[kMaxLogLineLength + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logError(text, kLogTag, line, 0);
}

void ServerLink::StampSerial(Transaction* transaction) {
  int serial = nextSerial_.fetch_add(1);
  if (serial <= 0) {
    // Wrapped: start again clear of 0, which a server uses for a request
    // it could not read.
    nextSerial_.store(firstSerial());
    serial = nextSerial_.fetch_add(1);
  }
  transaction->SetSerial(serial);
}

bool ServerLink::AnswersRequest(const char* text, const Transaction* request) {
  if (replyHeader_ == nullptr) replyHeader_ = std::make_unique<trax::ReplyHeader>();
  const trax::ReplyHeader& reply = *replyHeader_;
  // A reply that does not parse cannot be matched; the decoder reports it.
  replyHeaderRead_ = codec_ != nullptr && codec_->ReadReplyHeader(text, replyHeader_.get()) == 0;
  if (!replyHeaderRead_) return true;
  bool carriesOurs = false;
  for (int id : reply.groupIds) {
    if (request->FindGroup(id) != nullptr) {
      carriesOurs = true;
      break;
    }
  }
  if (!reply.groupIds.empty() && !carriesOurs) return false;
  if (!reply.hasSerial) return true;
  // Serial 0 without groups is a server's answer to a request it could not
  // read, whose serial it therefore could not give back.
  if (reply.serial == 0 && reply.groupIds.empty()) return true;
  int echo = serialEcho_.load();
  if (echo == 0) {
    // Learnt from the first reply that answers with the request's groups.
    if (carriesOurs) serialEcho_.store(reply.serial == request->Serial() ? 1 : 2);
    return true;
  }
  return echo == 2 || reply.serial == request->Serial();
}

int ServerLink::ReadMessage(TransportChannel* channel, MessageBuffer& buffer,
                            std::uint16_t& length) {
  return ReadMessageWithin(channel, buffer, length, -1);
}

int ServerLink::ReadMessageWithin(TransportChannel* channel, MessageBuffer& buffer,
                                  std::uint16_t& length, int firstChunkMs) {
  length = 0;
  if (channel == nullptr) return codes::kSendFailed;
  // The stream starts again at data[0]: the bytes held from the last read
  // first, behind them what arrives now.
  if (buffer.data == nullptr || buffer.size < kInitialBufferSize) {
    buffer.data.reset(new char[kInitialBufferSize]);
    buffer.size = kInitialBufferSize;
    buffer.held = 0;
  }
  std::size_t got = 0;
  if (buffer.from == channel && buffer.held > 0) {
    buffer.data[buffer.heldAt] = buffer.heldFirst;
    std::memmove(buffer.data.get(), buffer.data.get() + buffer.heldAt, buffer.held);
    got = buffer.held;
  }
  buffer.held = 0;
  buffer.from = channel;
  // Room for a receive behind the `got` bytes, one byte kept for the NUL.
  auto room = [&buffer, &got]() {
    return static_cast<std::uint16_t>(std::min<std::size_t>(buffer.size - 1 - got, 0xFFFF));
  };
  if (got == 0) {
    std::uint16_t n = room();
    int r = channel->receive(buffer.data.get(), &n, firstChunkMs);
    if (r != 0 || n == 0) return r;
    if (n > room()) return codes::kMalformedReply;  // a channel that overfilled
    got = n;
  }
  // The rest of a message, once it has begun, must arrive within this.
  const long long deadline = platform::monotonicMilliseconds() + timings_.restOfMessageMs;

  // Reads more behind the `got` bytes: 0, or a failure.
  auto more = [&]() -> int {
    long long left = deadline - platform::monotonicMilliseconds();
    if (left <= 0 || wakeEvent_->test() != 0) return codes::kNothingReceived;
    std::uint16_t want = room();
    long long before = platform::monotonicMilliseconds();
    int r = channel->receive(buffer.data.get() + got, &want, static_cast<int>(left));
    if (r != 0) return r;
    if (want > room()) return codes::kMalformedReply;  // a channel that overfilled
    got += want;
    if (want == 0 && platform::monotonicMilliseconds() - before < kRetryPauseMs) {
      platform::sleepMilliseconds(kRetryPauseMs);
    }
    return 0;
  };

  // The length prefix. A prefix that cannot be read, one that announces
  // fewer bytes than the first ten held (so less than any message) or more
  // than the link accepts, cannot be framed.
  std::size_t total = 0;
  for (;;) {
    LengthPrefix p = readLengthPrefix(buffer.data.get(), got, kMaxMessageLength, &total);
    if (p == LengthPrefix::kRead) break;
    if (p == LengthPrefix::kMalformed) return codes::kMalformedReply;
    int r = more();
    if (r != 0) return r;
  }
  if (total < std::min(got, kMaxPrefixLength)) return codes::kMalformedReply;

  if (buffer.size < total + 1) {
    std::unique_ptr<char[]> larger(new char[total + 1]);
    std::memcpy(larger.get(), buffer.data.get(), got);
    buffer.data = std::move(larger);
    buffer.size = total + 1;
  }
  // The rest; a channel may hand it over in pieces.
  while (got < total) {
    int r = more();
    if (r != 0) return r;
  }
  if (platform::monotonicMilliseconds() > deadline) return codes::kNothingReceived;
  if (std::memchr(buffer.data.get(), '\0', total) != nullptr) return codes::kMalformedReply;
  // What came in behind the message waits for the next read.
  if (got > total) {
    buffer.heldAt = total;
    buffer.held = got - total;
    buffer.heldFirst = buffer.data[total];
  }
  buffer.data[total] = '\0';
  length = static_cast<std::uint16_t>(total);
  return 0;
}

int ServerLink::Transact(MessageEnvelope* envelope) {
  if (requestChannel_ == nullptr) {
    envelope->SetLinkStatus(codes::kLinkDown);
    return codes::kSendFailed;
  }
  // Any failure to send is "sending failed" (10) to the caller, whatever
  // the channel's own code.
  int r = requestChannel_->send(envelope->RequestText()) != 0 ? codes::kSendFailed : 0;
  if (r == 0) {
    const Transaction* request = codec_ != nullptr ? codec_->CurrentTransaction() : nullptr;
    // The whole reply wait runs from the send, however many replies that do
    // not answer the request come first.
    const long long deadline = platform::monotonicMilliseconds() + timings_.replyWaitMs;
    int discarded = 0;
    for (;;) {
      std::uint16_t length = 0;
      long long left = deadline - platform::monotonicMilliseconds();
      if (left <= 0) {
        r = codes::kNothingReceived;
        break;
      }
      const int wait = static_cast<int>(left);
      int read = ReadMessageWithin(requestChannel_.get(), replyBuffer_, length, wait);
      if (read != 0 || length == 0) {
        r = codes::kNothingReceived;
        break;
      }
      // A reply to an earlier request (a server that answered it twice, or
      // late) would otherwise be taken for this one, and every later answer
      // would be one behind.
      if (request == nullptr || AnswersRequest(replyBuffer_.data.get(), request)) {
        envelope->SetReplyText(replyBuffer_.data.get());
        break;
      }
      if (++discarded <= kMaxDiscardLines) {
        char shown[41];
        copyBounded(shown, sizeof shown, replyBuffer_.data.get());
        for (char* c = shown; *c != '\0'; ++c) {
          if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
        }
        LogLine(kLineDiscardedReply,
                "Reply discarded: it does not answer request %d to %s (\"%s\")", request->Serial(),
                serverName(), shown);
      }
    }
  }
  envelope->SetLinkStatus(r != 0 ? codes::kLinkDown : 0);
  // A read that the link's own stopping, or the poll thread's stop, cut short
  // is no lost link.
  if (r != 0 && !ExchangeStopped() && requestChannel_->isClosed() == 0) {
    EventRecord lost(codes::kLinkState, codes::kLinkStateLost);
    AttributeObject::Update(&lost);
  }
  return r;
}

bool ServerLink::ExchangeStopped() const {
  return wakeEvent_->test() != 0 || (exchangeStop_ != nullptr && exchangeStop_->test() != 0);
}

int ServerLink::Exchange(Transaction* transaction) {
  if (state_ == kLost) return codes::kLinkInLostState;
  List* attachments = transaction->Attachments();
  if (attachments == nullptr) return 0;
  ListIterator it(attachments);
  for (BaseObject* e = attachments->first(); e != nullptr; e = it.next()) {
    if (e->ClassId() != MessageEnvelope::kClassId) continue;
    auto* envelope = static_cast<MessageEnvelope*>(e);
    int sent = Transact(envelope);
    // The caller hears what failed (10 no channel, 11 no reply ...); the
    // envelope keeps 34 for the link's own bookkeeping.
    if (envelope->LinkStatus() != 0) return sent != 0 ? sent : envelope->LinkStatus();
    if (codec_ == nullptr) return codes::kNoCodec;
    int decoded = codec_->DecodeReply(envelope);
    if (decoded != 0) return decoded;  // a reply that does not parse is no answer
  }
  return 0;
}

int ServerLink::LockedExchange(Transaction* transaction) {
  MutexLock hold(requestLock_.get());
  codec_->SetCurrentTransaction(transaction);
  int r = Exchange(transaction);
  codec_->SetCurrentTransaction(nullptr);
  return r;
}

// --- Attribute reads and writes ------------------------------------------------

int ServerLink::Get(int code, void* buffer) {
  return GetBounded(code, static_cast<char*>(buffer), TRAXCOMM_MAX_VALUE);
}

int ServerLink::GetBounded(int code, char* buffer, std::size_t size) {
  if (code == codes::kEmptyValue) {
    if (buffer != nullptr) copyBounded(buffer, size, "");
    return down_ != 0 ? codes::kLinkDown : 0;
  }
  if (down_ != 0) return codes::kLinkDown;
  if (codec_ == nullptr) return codes::kNoCodec;
  MutexLock hold(requestLock_.get());
  Transaction* request = ReadRequest(code);
  if (request == nullptr) return kGroupRefused;
  StampSerial(request);
  int r = codec_->EncodeNewSerial(request);
  if (r != 0) return r;
  codec_->SetCurrentTransaction(request);
  r = ExchangeRead(request, code, buffer, size);
  codec_->SetCurrentTransaction(nullptr);
  return r;
}

Transaction* ServerLink::ReadRequest(int code) {
  for (std::unique_ptr<Transaction>& kept : readRequests_) {
    if (kept != nullptr && kept->FindGroup(code) != nullptr) return kept.get();
  }
  auto request = std::make_unique<Transaction>(kReadMessage);
  if (!adoptGroup(request.get(), std::make_unique<TransactionGroup>(kReadMessage, code, ""))) {
    return nullptr;
  }
  std::unique_ptr<Transaction>& slot = readRequests_[nextReadSlot_];
  nextReadSlot_ = (nextReadSlot_ + 1) % kReadRequestsKept;
  slot = std::move(request);
  return slot.get();
}

int ServerLink::ExchangeRead(Transaction* request, int code, char* buffer, std::size_t size) {
  // What Exchange does for the one envelope, with the reply's value taken
  // from the reply text: the request's group keeps its empty text for the
  // next read.
  if (state_ == kLost) return codes::kLinkInLostState;
  MessageEnvelope* envelope = request->Envelope();
  if (envelope == nullptr) return 0;
  replyHeaderRead_ = false;
  int sent = Transact(envelope);
  if (envelope->LinkStatus() != 0) return sent != 0 ? sent : envelope->LinkStatus();
  int result = 0;
  const char* value = nullptr;
  std::size_t length = 0;
  if (replyHeaderRead_ && envelope->ReplyText() != nullptr) {
    // The reply was read to match it to the request: its header says all.
    result = replyHeader_->result;
    value = trax::GroupValue(*replyHeader_, envelope->ReplyText(), code, &length);
  } else {
    int decoded = codec_->DecodeReadReply(envelope->ReplyText(), code, &result, &value, &length);
    if (decoded != 0) return decoded;
  }
  if ((result == 0 || result == codes::kConvertedWithEvents) && buffer != nullptr && size > 0) {
    if (length >= size) length = size - 1;
    if (length > 0) std::memcpy(buffer, value, length);
    buffer[length] = '\0';
  }
  return result;
}

int ServerLink::Set(int code, const void* value) {
  if (code != codes::kReplyCheck && down_ != 0) return codes::kLinkDown;
  if (codec_ == nullptr) return codes::kNoCodec;
  Transaction request(kWriteMessage);
  auto written =
      std::make_unique<TransactionGroup>(kWriteMessage, code, static_cast<const char*>(value));
  TransactionGroup* group = written.get();  // the request's from here on
  if (!adoptGroup(&request, std::move(written))) return kGroupRefused;
  StampSerial(&request);
  int r = codec_->Encode(&request);
  if (r != 0) return r;
  // 401 too goes under the request lock: a second exchange on the same
  // channel would take another request's reply and replace the codec's
  // current transaction in the middle of a decode.
  r = LockedExchange(&request);
  if (r == 0) r = request.Result();
  if (r == 0) r = group->GroupStatus();
  return r;
}

int ServerLink::GetGroup(Transaction* transaction) {
  if (down_ != 0) return codes::kLinkDown;
  if (transaction == nullptr) return codes::kMissingText;
  if (codec_ == nullptr) return codes::kNoCodec;
  StampSerial(transaction);
  int r = codec_->Encode(transaction);
  if (r != 0) return r;
  r = LockedExchange(transaction);
  return r != 0 ? r : transaction->Result();
}

int ServerLink::SetGroup(Transaction* transaction) { return GetGroup(transaction); }

// --- Polling ---------------------------------------------------------------------

void ServerLink::StartPolling() {
  // The client's connect is complete: its observers hear from the alert
  // thread from now on.
  reportsOpen_.store(true);
  LinkThread* created = nullptr;
  LinkThread* existing = nullptr;
  {
    platform::MutexLock hold(&threadMutex_);
    if (pollThread_ != nullptr) existing = static_cast<LinkThread*>(pollThread_->thread());
  }
  if (existing == nullptr) {
    CreatePollThread();
    platform::MutexLock hold(&threadMutex_);
    if (pollThread_ != nullptr) created = static_cast<LinkThread*>(pollThread_->thread());
  }
  // No pause for the new thread to reach its wait: the start signal stays
  // set until the thread takes it, so the caller returns with polling under
  // way.
  platform::MutexLock hold(&threadMutex_);
  if (pollThread_ == nullptr) return;
  auto* thread = static_cast<LinkThread*>(pollThread_->thread());
  if (thread == created) {
    thread->startSignal();
  } else {
    thread->pulseWake();
  }
}

}  // namespace traxcomm
