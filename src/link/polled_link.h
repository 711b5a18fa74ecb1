#ifndef TRAXCOMM_LINK_POLLED_LINK_H_
#define TRAXCOMM_LINK_POLLED_LINK_H_

#include "link/server_link.h"
#include "platform/wait_result.h"

namespace traxcomm {

// The server link of the transports that carry TRAX messages over a pair of
// byte channels (TCP, SPX). Connecting opens both channels and starts the
// alert thread ("Alert Loop"), which reads alerts and turns them into
// events; StartPolling starts the poll thread ("VWD UPS Polling"), which
// sends the polling transaction every pollInterval seconds and delivers each
// polled value as an event.
//
// The link observes itself for 207, so state reports reach its Update.
class PolledLink : public ServerLink {
 public:
  // The alert thread waits for each alert without a time limit (up to the
  // alert pause, LinkTimings::alertPauseMs, while alerts are down), and
  // pauses between attempts to reopen the alert channel
  // (the first reopen pause, doubled after each failure up to the longest;
  // back to the first once alerts arrive again).
  PolledLink(AttributeObject* owner, const char* serverName,
             const LinkTimings& timings = LinkTimings());

  // Makes both channels, opens them, starts the alert thread and reads
  // attribute 207: state 0 when it reads 302, else 4. 0; the result of
  // StartAlerts; or that of the read of 207 when the exchange itself failed
  // (5, 10, 11, 34 or 52): then no server answers, and the connect fails.
  [[nodiscard]] int Connect() override;
  // Opens the request channel, then the alert channel, and starts the alert
  // thread: 0, or the result of opening the request channel, or 73 without
  // a thread. An alert channel that does not open is no failure of the link,
  // whose requests work without it: it is logged, and the alert thread
  // keeps trying to open it (see AlertStep).
  [[nodiscard]] int StartAlerts() override;
  void CreatePollThread() override;
  // One polling step (see polled_link.cc): at most one exchange, its values
  // delivered as events, then the wait out of the cycle. 0, or the result
  // of DeliverQueued.
  [[nodiscard]] int PollOnce() override;
  // Reads one alert and delivers it: 0, the result of ReadMessage, or of
  // DeliverAlert.
  [[nodiscard]] virtual int ReadAlert();
  // One turn of the alert thread, which calls it again and again: waits up
  // to the alert pause for an alert (ending early when the thread is told to
  // stop), reads and delivers it, and returns the pause before the next
  // turn, in ms: 0 while the channel works, so that alerts are delivered as
  // they arrive and the turn comes round at least once per alert pause.
  //
  // An alert channel that fails (closed by the server, a failed read) or
  // that a badly framed alert has put out of step (nothing after it could
  // be framed) is closed and opened again: at once the first time, then
  // after a pause that grows from the first reopen pause to the longest. The first trouble of an
  // outage is logged, and a read of 207 checks the request channel: a server that went away
  // altogether makes it fail, and the link is lost (381). Otherwise the
  // trouble is reported as (207, codes::kLinkStateAlertsLost), once StartPolling has run
  // and while the link is not down; alerts that
  // arrive again, or a reopened channel that stays up for the alert pause,
  // end the outage: logged, and reported as (207, codes::kLinkStateAlertsRestored) when
  // the loss was. Alerts the server sent meanwhile are lost.
  int AlertStep();
  // True while the alert channel is not delivering alerts (alert thread).
  bool alertsDown() const { return alertsDown_.load(); }

 private:
  // Gives the polling transaction a new serial and encodes it again; false
  // when it no longer encodes.
  bool RenumberPoll() TRAXCOMM_REQUIRES(requestLock_);
  // The alert channel failed; `line` and `what` say how (logged when the
  // outage begins).
  void AlertTrouble(int line, const char* what, int result);
  void AlertsRestored();
  // Makes the alert channel's socket again and opens it: 0 or a code.
  [[nodiscard]] int ReopenAlertChannel();
  // The pause before the next attempt to reopen; the one after grows.
  int NextReopenPause();
  // True when the link is being destroyed or the calling thread told to stop.
  bool Stopping() const;
  // Waits up to `milliseconds` (negative: no limit, when the calling link
  // thread has a stop interrupter) until the alert channel has something to
  // read (an alert, or the server's close) or the calling link thread is
  // told to stop: kReady (something to read, or stopped), kTimedOut, or
  // kFailed when there was nothing to wait on (no socket, or the wait
  // failed), so the caller must pause instead.
  platform::WaitResult WaitForAlert(int milliseconds);

  // The alert thread's own state (StartAlerts sets it before the thread
  // starts).
  std::atomic<bool> alertsDown_{false};
  bool alertsDownReported_ = false;
  bool alertReopenDue_ = false;  // the channel is closed and must be opened again
  long long alertOpenedAt_ = 0;  // monotonic ms of the last reopen
  int reopenPauseMs_;

  // Waits up to `milliseconds` between polling cycles.
  void waitBetweenCycles(int milliseconds);
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_POLLED_LINK_H_
