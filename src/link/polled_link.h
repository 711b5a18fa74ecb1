#ifndef TRAXCOMM_LINK_POLLED_LINK_H_
#define TRAXCOMM_LINK_POLLED_LINK_H_

#include "link/server_link.h"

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
  PolledLink(AttributeObject* owner, const char* serverName);
  // Sets the wake event (ending a wait between cycles), then stops the poll
  // and alert threads, unless the leaf class has already done so (which it
  // must: see ServerLink::StopThreads).
  ~PolledLink() override;

  // Makes both channels, opens them, starts the alert thread and reads
  // attribute 207: state 0 when it reads 302, else 4. 0, or the result of
  // StartAlerts.
  int Connect() override;
  // Opens the request channel, then the alert channel, and starts the alert
  // thread: 0, or the result of the first open that failed.
  int StartAlerts() override;
  void CreatePollThread() override;
  // One polling step (see polled_link.cc): at most one exchange, its values
  // delivered as events, then the wait out of the cycle. 0, or the result
  // of DeliverQueued.
  int PollOnce() override;
  // Reads one alert and delivers it: 0, the result of ReadMessage, or of
  // DeliverAlert.
  virtual int ReadAlert();

 private:
  static constexpr int kStopCheckMs = 100;

  // Waits up to `milliseconds` between polling cycles.
  void waitBetweenCycles(int milliseconds);
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_POLLED_LINK_H_
