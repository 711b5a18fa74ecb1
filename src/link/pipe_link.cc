#include "link/pipe_link.h"

#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/nt_sync.h"
#include "core/thread.h"
#include "link/link_threads.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "protocol/adopt_group.h"
#include "protocol/trax_codec.h"
#include "transport/net_address.h"
#include "transport/pipe_channel.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// The alert pipe's error-log lines (source tag "link").
constexpr int kLineAlertPipeLost = 351;
constexpr int kLineAlertPipeRestored = 352;
constexpr int kLineLongMessage = 353;

}  // namespace

PipeLink::PipeLink(AttributeObject* owner, const char* serverName, const LinkTimings& timings)
    : PolledLink(owner, serverName, timings) {
  // No name is this computer: its pipes are "\\." ones.
  SetPipeAddress(this->serverName());
}

// The threads are stopped by Shutdown; the pipes close with their channels.
PipeLink::~PipeLink() = default;

int PipeLink::SetPipeAddress(const char* name) {
  pipeAddress_.reset();
  if (name != nullptr) pipeAddress_ = std::make_unique<PipeAddress>(serverName());
  return 0;
}

std::string PipeLink::RewritePrefix(const char* text) {
  if (text == nullptr) return std::string();
  const char* bar = std::strchr(text, '|');
  const std::size_t n = bar != nullptr ? static_cast<std::size_t>(bar - text) : 0;
  if (bar == nullptr) return text;
  if (n > 3) return std::string(text + (n - 3));
  if (n == 3) return text;
  // The codec writes three digits at least; a shorter prefix gets zeros as
  // the pipe link always gave it.
  return (n == 0 ? "00" : "0") + std::string(text);
}

int PipeLink::CreateChannel(int kind) {
  if (kind == 1) {
    if (requestPipe_ != nullptr) return 0;
    if (pipeAddress_ == nullptr || pipeAddress_->canonical() == nullptr) {
      return codes::kBadAddress;
    }
    requestPipe_ = std::make_unique<PipeChannel>(pipeAddress_->canonical());
    return 0;
  }
  if (alertPipe_ != nullptr) return 0;
  std::string path;
  int r = PipeAddress::pathFor(serverName(), PipeAddress::kAlertPipeItem, &path);
  if (r != 0) return r;
  alertPipe_ = std::make_unique<PipeChannel>(path.c_str());
  return 0;
}

int PipeLink::StartAlerts() {
  if (requestPipe_ == nullptr || requestPipe_->open() != 0) {
    LogLine(kLineNoConnection, "Unable to open connection with server");
    return codes::kOpenFailed;
  }
  if (alertThread_ == nullptr) {
    // "VWD NP Alert" reads the alert pipe, which it opens (a failure is the
    // thread's to retry), and delivers each alert as it comes.
    if (alertPipe_ != nullptr) (void)alertPipe_->open();
    alertThread_ = std::make_unique<ThreadRunner>(
        new LinkAlertThread("VWD NP Alert", true, [this] { return AlertPipeStep(); }));
    if (alertThread_->start() != 0) {
      alertThread_.reset();
      return codes::kThreadNotStarted;
    }
  }
  return RegisterForAlerts();
}

int PipeLink::RegisterForAlerts() {
  std::string computer;
  platform::computerName(&computer);
  auto transaction = std::make_unique<Transaction>(kReadMessage);
  transaction->SetCommunity(trax::kDefaultCommunity);
  transaction->SetSerial(1);
  adoptGroup(transaction.get(),
             std::make_unique<TransactionGroup>(kReadMessage, kRegisterComputer, computer.c_str()));
  adoptGroup(transaction.get(),
             std::make_unique<TransactionGroup>(kReadMessage, kRegisterKind, "GetSetAlert"));
  adoptGroup(transaction.get(),
             std::make_unique<TransactionGroup>(kReadMessage, kRegisterDetail, "N/A"));
  (void)codec_->Encode(transaction.get());  // three short groups always encode
  MessageEnvelope* envelope = transaction->Envelope();
  const std::string text = RewritePrefix(envelope != nullptr ? envelope->RequestText() : nullptr);
  transaction.reset();
  // Before the poll thread exists: the request pipe is this thread's alone.
  int r = requestPipe_->writeWithin(text.c_str(), timings_.replyWaitMs);
  if (r != 0) return r;
  std::string reply;
  r = ReadWhole(requestPipe_.get(), &reply, timings_.replyWaitMs, nullptr);
  if (r != 0) return r;
  if (reply.empty()) return 0;
  (void)codec_->DecodeMessage(reply.c_str());  // what it says is not used
  return 0;
}

void PipeLink::CreatePollThread() {
  JoinRetiredPollThread();
  platform::MutexLock hold(&threadMutex_);
  if (pollThread_ != nullptr) return;
  auto runner = std::make_unique<ThreadRunner>(new LinkPollThread(this, "VWD NP Poll", true));
  if (runner->start() != 0) return;
  pollThread_ = std::move(runner);
}

int PipeLink::ReadWhole(PipeChannel* pipe, std::string* text, int timeoutMs,
                        const platform::Interrupter* stop) {
  text->clear();
  char buffer[PipeChannel::kReadBufferSize];
  const long long deadline = timeoutMs < 0 ? -1 : platform::monotonicMilliseconds() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - platform::monotonicMilliseconds();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    std::uint16_t length = 0;
    int r = pipe->readWithin(buffer, &length, wait, stop);
    if (r != 0) return r;
    text->append(buffer, length);
    if (!pipe->messageContinues()) return 0;
    if (text->size() > kMaxMessageLength) {
      // Longer than any TRAX message: the rest is dropped unread.
      pipe->dropRestOfMessage();
      LogLine(kLineLongMessage, "A message of more than %zu bytes from %s dropped",
              static_cast<std::size_t>(kMaxMessageLength), serverName());
      text->clear();
      return codes::kNothingReceived;
    }
  }
}

int PipeLink::Transact(MessageEnvelope* envelope) {
  if (requestPipe_ == nullptr) {
    envelope->SetLinkStatus(codes::kLinkDown);
    return codes::kSendFailed;
  }
  envelope->SetRequestText(RewritePrefix(envelope->RequestText()).c_str());
  LinkThread* thread = LinkThread::current();
  const platform::Interrupter* stop = thread != nullptr ? thread->stopInterrupter() : nullptr;
  int r = requestPipe_->writeWithin(envelope->RequestText(), timings_.replyWaitMs) != 0
              ? codes::kSendFailed
              : 0;
  if (r == 0) {
    const Transaction* request = codec_ != nullptr ? codec_->CurrentTransaction() : nullptr;
    const long long deadline = platform::monotonicMilliseconds() + timings_.replyWaitMs;
    std::string reply;
    for (;;) {
      long long left = deadline - platform::monotonicMilliseconds();
      if (left <= 0 || ReadWhole(requestPipe_.get(), &reply, static_cast<int>(left), stop) != 0 ||
          reply.empty()) {
        r = codes::kNothingReceived;
        break;
      }
      // A late answer to an earlier request (one whose read was cut short)
      // is not this one's.
      if (request == nullptr || AnswersRequest(reply.c_str(), request)) {
        envelope->SetReplyText(reply.c_str());
        break;
      }
    }
  }
  envelope->SetLinkStatus(r != 0 ? codes::kLinkDown : 0);
  if (r != 0 && !ExchangeStopped() && (thread == nullptr || thread->stopRequested() == 0) &&
      requestPipe_->isClosed() == 0) {
    EventRecord lost(codes::kLinkState, codes::kLinkStateLost);
    AttributeObject::Update(&lost);
  }
  return r;
}

int PipeLink::AlertPipeStep() {
  LinkThread* thread = LinkThread::current();
  auto stopping = [this, thread] {
    return wakeEvent_->test() != 0 || (thread != nullptr && thread->stopRequested() != 0);
  };
  if (stopping() || alertPipe_ == nullptr) return kAlertRetryMs;
  if (alertPipe_->isClosed() != 0 && alertPipe_->open() != 0) return kAlertRetryMs;
  std::string alert;
  int r = ReadWhole(alertPipe_.get(), &alert, -1,
                    thread != nullptr ? thread->stopInterrupter() : nullptr);
  if (stopping()) return 0;
  if (r == 0) {
    if (alertTrouble_) {
      alertTrouble_ = false;
      LogLine(kLineAlertPipeRestored, "Alert pipe of %s restored", serverName());
    }
    if (!alert.empty()) DeliverPipeAlert(alert.c_str());
    return 0;
  }
  // Broken: opened again after a pause. A server that went away altogether
  // fails the request pipe too, which the read of 207 finds out (381).
  alertPipe_->close();
  if (!alertTrouble_) {
    alertTrouble_ = true;
    LogLine(kLineAlertPipeLost, "Alert pipe of %s lost; opening it again", serverName());
    if (down_.load() == 0) {
      char state[32];
      (void)GetBounded(codes::kLinkState, state, sizeof state);  // its failure is the loss report
    }
  }
  return kAlertRetryMs;
}

}  // namespace traxcomm
