#include "link/polled_link.h"

#include <traxcomm/event_record.h>
#include <traxcomm/transaction.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/locked_list.h"
#include "core/nt_sync.h"
#include "core/thread.h"
#include "link/link_threads.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "protocol/trax_codec.h"
#include "transport/socket_channel.h"
#include "transport/transport_channel.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

// The alert channel's error-log lines (source tag "link").
constexpr int kLineAlertOpen = 501;
constexpr int kLineAlertLost = 502;
constexpr int kLineAlertFraming = 503;
constexpr int kLineAlertRestored = 504;

}  // namespace

PolledLink::PolledLink(AttributeObject* owner, const char* serverName, const LinkTimings& timings)
    : ServerLink(owner, serverName, timings), reopenPauseMs_(timings_.firstReopenPauseMs) {
  // State reports (207) reach the link's own Update.
  AttributeObject::Register(codes::kLinkState, this);
}

int PolledLink::Connect() {
  // A caller that found the link while it connects (the connection offers
  // it from its creation on) waits for its exchange until the channels are
  // made and opened: the request lock is held throughout.
  MutexLock hold(requestLock_.get());
  // Nothing read from an earlier connection belongs to the new one.
  replyBuffer_.dropHeld();
  // A channel that could not be made fails the opens of StartAlerts, which
  // give the reason.
  (void)CreateChannel(1);
  (void)CreateChannel(2);
  int r = StartAlerts();
  if (r != 0) return r;
  char state[32] = {};
  // The link-state read is the first exchange: one that fails (the send,
  // no answer, a reply that does not parse) means no server is there to talk
  // to, and the connect fails with it. A server that answers, with another
  // state or a refusal of its own, is there: the link is in another state.
  r = GetBounded(codes::kLinkState, state, sizeof state);
  if (r == codes::kMalformedReply || r == codes::kSendFailed || r == codes::kNothingReceived ||
      r == codes::kLinkDown || r == codes::kNoCodec)
    return r;
  state_ = r == 0 && std::strcmp(state, "302") == 0 ? kEstablished : kOtherState;
  return 0;
}

int PolledLink::StartAlerts() {
  if (requestChannel_ == nullptr || alertChannel_ == nullptr) return codes::kSendFailed;
  int r = requestChannel_->open();
  if (r != 0) return r;
  if (alertThread_ != nullptr) return 0;
  r = alertChannel_->open();
  if (r != 0) {
    // The thread, not yet running, takes it from here.
    AlertTrouble(kLineAlertOpen, "could not be opened", r);
    alertReopenDue_ = true;
  } else {
    alertOpenedAt_ = platform::monotonicMilliseconds();
  }
  // "Alert Loop": its wait for an alert is on the socket, so it has a stop
  // interrupter, and the channel's reads end with its stop.
  auto* thread = new LinkAlertThread("Alert Loop", true, [this] { return AlertStep(); });
  ServerLink::SetChannelStopSignal(alertChannel_.get(), thread->stopEvent());
  alertThread_ = std::make_unique<ThreadRunner>(thread);
  if (alertThread_->start() != 0) {
    alertThread_.reset();
    SetChannelStopSignal(alertChannel_.get(), nullptr);
    return codes::kThreadNotStarted;
  }
  return 0;
}

void PolledLink::CreatePollThread() {
  // Two poll threads never step at once.
  JoinRetiredPollThread();
  platform::MutexLock hold(&threadMutex_);
  if (pollThread_ != nullptr) return;
  auto runner = std::make_unique<ThreadRunner>(new LinkPollThread(this, "VWD UPS Polling", false));
  if (runner->start() != 0) return;
  pollThread_ = std::move(runner);
}

bool PolledLink::Stopping() const {
  if (wakeEvent_->test() != 0) return true;
  LinkThread* thread = LinkThread::current();
  return thread != nullptr && thread->stopRequested() != 0;
}

int PolledLink::NextReopenPause() {
  int pause = reopenPauseMs_;
  const int longest = timings_.longestReopenPauseMs;
  reopenPauseMs_ = pause * 2 < longest ? pause * 2 : longest;
  return pause;
}

void PolledLink::AlertTrouble(int line, const char* what, int result) {
  if (alertsDown_.load()) return;  // one line per outage, not per attempt
  alertsDown_.store(true);
  alertsDownReported_ = false;
  if (line == kLineAlertFraming) {
    LogLine(line, "Badly framed alert from %s (result %d); reopening the alert connection",
            serverName(), result);
  } else {
    LogLine(line, "Alert connection to %s %s (result %d); reopening it", serverName(), what,
            result);
  }
}

void PolledLink::AlertsRestored() {
  LogLine(kLineAlertRestored, "Alert connection to %s restored", serverName());
  const bool reported = alertsDownReported_;
  alertsDown_.store(false);
  alertsDownReported_ = false;
  reopenPauseMs_ = timings_.firstReopenPauseMs;
  if (reported) {
    EventRecord restored(codes::kLinkState, codes::kLinkStateAlertsRestored);
    AttributeObject::Update(&restored);
  }
}

int PolledLink::ReopenAlertChannel() {
  // The same channel object with a new socket: the alert thread's stop
  // signal stays on it, and nobody else ever sees the channel change.
  // Nothing read from the old connection belongs to the new one.
  alertBuffer_.dropHeld();
  int r = CreateChannel(2);
  if (r != 0) return r;
  return alertChannel_ != nullptr ? alertChannel_->open() : codes::kSendFailed;
}

int PolledLink::AlertStep() {
  if (Stopping()) return 0;
  // A link that is down has lost more than its alerts, and says so (381).
  if (alertsDown_.load() && !alertsDownReported_ && ReportsOpen() && down_.load() == 0) {
    alertsDownReported_ = true;
    EventRecord lost(codes::kLinkState, codes::kLinkStateAlertsLost);
    AttributeObject::Update(&lost);
  }
  if (alertReopenDue_) {
    if (ReopenAlertChannel() != 0) return NextReopenPause();
    alertReopenDue_ = false;
    alertOpenedAt_ = platform::monotonicMilliseconds();
  }
  // The wait is on the socket, so an alert is delivered when it arrives;
  // the channel's own read then only looks.
  // Bytes held from the last read may be the next alert already.
  // A healthy channel is waited on until an alert or the server's close
  // comes, or the thread is stopped: an idle link has no timed wake-up.
  // While alerts are down, a pass each pause tells when they are back.
  const int limit = alertsDown_.load() ? timings_.alertPauseMs : -1;
  const platform::WaitResult wait =
      alertBuffer_.held > 0 ? platform::WaitResult::kReady : WaitForAlert(limit);
  const bool waited = wait != platform::WaitResult::kFailed;
  if (Stopping()) return 0;
  std::uint16_t length = 0;
  // A wait that ran out saw nothing to read: an idle pass costs one wait.
  int read = wait == platform::WaitResult::kTimedOut
                 ? 0
                 : ReadMessage(alertChannel_.get(), alertBuffer_, length);
  // A read that the link's own stopping cut short says nothing of the channel.
  if (Stopping()) return 0;
  if (read == 0) {
    if (alertsDown_.load() && (length > 0 || platform::monotonicMilliseconds() - alertOpenedAt_ >=
                                                 timings_.alertPauseMs)) {
      AlertsRestored();
    }
    if (length > 0) DeliverAlert(alertBuffer_.data.get());
    // Without a wait on the socket, the turn pauses instead, so that it
    // never spins.
    return waited || length > 0 ? 0 : timings_.alertPauseMs;
  }
  const bool again = alertsDown_.load();
  if (read == codes::kMalformedReply || read == codes::kNothingReceived) {
    // Nothing after a badly framed alert can be framed: the stream is at an
    // unknown place. Only a new connection starts at a message again.
    AlertTrouble(kLineAlertFraming, "", read);
  } else {
    AlertTrouble(kLineAlertLost, "lost", read);
  }
  if (alertChannel_ != nullptr) alertChannel_->close();
  alertReopenDue_ = true;
  if (!again && down_.load() == 0) {
    // Whether the server went away altogether: then the request channel
    // fails too, this read reports the link lost (381), and no report of
    // the alerts alone follows.
    char state[32];
    (void)GetBounded(codes::kLinkState, state, sizeof state);  // its failure is the loss report
    if (Stopping()) return 0;
  }
  // The first trouble is met at once; a channel that fails again before
  // alerts came back waits, longer each time.
  return again ? NextReopenPause() : 0;
}

platform::WaitResult PolledLink::WaitForAlert(int milliseconds) {
  auto* socket = dynamic_cast<SocketChannel*>(alertChannel_.get());
  if (socket == nullptr || socket->socketId() == platform::kNoSocket) {
    return platform::WaitResult::kFailed;
  }
  LinkThread* thread = LinkThread::current();
  const platform::Interrupter* stop = thread != nullptr ? thread->stopInterrupter() : nullptr;
  // Without an interrupter nothing could end a wait without limit.
  if (stop == nullptr && milliseconds < 0) milliseconds = timings_.alertPauseMs;
  switch (platform::waitReadable(socket->socketId(), milliseconds, stop)) {
    case platform::WaitResult::kReady:
    case platform::WaitResult::kInterrupted:
      return platform::WaitResult::kReady;
    case platform::WaitResult::kTimedOut:
      return platform::WaitResult::kTimedOut;
    case platform::WaitResult::kAbandoned:  // a mutex wait's result only
    case platform::WaitResult::kFailed:
      break;
  }
  return platform::WaitResult::kFailed;
}

int PolledLink::ReadAlert() {
  std::uint16_t length = 0;
  int r = ReadMessage(alertChannel_.get(), alertBuffer_, length);
  if (r == 0 && length > 0) return DeliverAlert(alertBuffer_.data.get());
  return r;
}

void PolledLink::waitBetweenCycles(int milliseconds) {
  // The link's wake event ends the wait, and so does the poll thread's own
  // stop, so that stopping polling (7041) does not sit out the rest of the
  // interval. Shutdown sets the wake event and then stops the poll thread,
  // so on that thread one wait on its stop event, until the cycle's end,
  // covers both: nothing wakes it before then unless there is something to
  // do.
  LinkThread* thread = LinkThread::current();
  Event* stop = thread != nullptr ? thread->stopEvent() : nullptr;
  if (stop == nullptr) {
    wakeEvent_->waitFor(milliseconds);
    return;
  }
  if (wakeEvent_->test() != 0) return;
  stop->waitFor(milliseconds);
}

bool PolledLink::RenumberPoll() {
  // Each poll goes out under a serial of its own, so that a late or repeated
  // answer to the previous one is not taken for this one.
  StampSerial(currentPoll_);
  return codec_ != nullptr && codec_->Encode(currentPoll_) == 0;
}

int PolledLink::PollOnce() {
  long long t = platform::monotonicMilliseconds();
  if (cycleStart_ == 0) cycleStart_ = t;
  int result = 0;
  bool stepped = false;
  {
    MutexLock hold(requestLock_.get());
    if (currentPoll_ == nullptr || currentPoll_->GroupCount() == 0) cycleDone_ = 1;
    if (cycleDone_ == 0) {
      stepped = true;
      MessageEnvelope* e = currentPoll_->Envelope();
      LinkThread* thread = LinkThread::current();
      Event* stop = thread != nullptr ? thread->stopEvent() : nullptr;
      if (state_ == kLost || state_ == kOtherState || e == nullptr ||
          (stop != nullptr && stop->test() != 0)) {
        // Nothing to poll, or the poll thread is stopping: an exchange begun
        // now would be cut short and read as a lost link.
        cycleDone_ = 1;
      } else if (!RenumberPoll()) {
        // Its new serial would make it longer than a message may be.
        cycleDone_ = 1;
      } else {
        const int generation = pollGeneration_;
        // The poll thread's reply read ends when the thread is told to stop.
        // The stop event is on the channel only for this exchange, under the
        // request lock: the reads of other callers must not end with it.
        SetChannelStopSignal(requestChannel_.get(), stop);
        exchangeStop_ = stop;
        if (codec_ != nullptr) codec_->SetCurrentTransaction(currentPoll_);
        (void)Transact(e);  // its outcome is the envelope's link status, read below
        if (codec_ != nullptr) codec_->SetCurrentTransaction(nullptr);
        exchangeStop_ = nullptr;
        SetChannelStopSignal(requestChannel_.get(), nullptr);
        // Observers run on this thread while the lock is held (it is
        // re-entrant), and one that registers or unregisters replaces the
        // polling transaction. So values are taken out before they are
        // delivered, and a transaction replaced during Transact's own loss
        // report is left alone.
        std::vector<std::pair<int, std::string>> values;
        if (generation != pollGeneration_) {
          cycleDone_ = 1;
        } else if (e->LinkStatus() == codes::kLinkDown) {
          // Polling stays idle until a registration supplies it again.
          currentPoll_ = nullptr;
        } else {
          if (e->ReplyText() != nullptr && codec_ != nullptr) {
            codec_->SetCurrentTransaction(currentPoll_);
            int decoded = codec_->DecodeReply(e);
            codec_->SetCurrentTransaction(nullptr);
            // A reply that does not parse carries no values: delivering the
            // groups anyway would repeat old ones as if they were new.
            if (decoded == 0) {
              for (TransactionGroup* g = currentPoll_->FirstGroup(); g != nullptr;
                   g = currentPoll_->NextGroup()) {
                if (g->GroupStatus() == 0) {
                  values.emplace_back(g->Id(), g->Text() != nullptr ? g->Text() : "");
                }
              }
            }
          }
          e->SetLinkStatus(0);
          auto* next = static_cast<Transaction*>(pollCursor_->next());
          if (next != nullptr) {
            currentPoll_ = next;
          } else {
            pollCursor_->reset();
            currentPoll_ = static_cast<Transaction*>(pollList_->first());
            cycleDone_ = 1;
          }
        }
        if (generation == pollGeneration_) e->SetReplyText(nullptr);
        for (const auto& value : values) {
          EventRecord event(value.first, value.second.c_str());
          AttributeObject::Update(&event);
        }
      }
    }
  }
  if (stepped && eventQueue_->count() > 0) result = DeliverQueued();
  platform::sleepMilliseconds(0);
  if (cycleDone_ == 1) {
    // Measured on the monotonic clock, like every other wait of the link.
    long long elapsed = platform::monotonicMilliseconds() - cycleStart_;
    long long interval = timings_.pollIntervalMs;
    if (elapsed < interval) waitBetweenCycles(static_cast<int>(interval - elapsed));
    cycleDone_ = 0;
    cycleStart_ = 0;
  }
  return result;
}

}  // namespace traxcomm
