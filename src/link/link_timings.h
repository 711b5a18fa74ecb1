#ifndef TRAXCOMM_LINK_LINK_TIMINGS_H_
#define TRAXCOMM_LINK_LINK_TIMINGS_H_

namespace traxcomm {

// Every wait of a link and of the server connection, in milliseconds. The
// member initialisers are the product's timings, which the library always
// uses; only tests construct links and connections with others, so that
// what takes seconds in use takes milliseconds there.
struct LinkTimings {
  // How long a request waits for its answer in all, from the send.
  int replyWaitMs = 10000;
  // How long the rest of a message may take once its first chunk is in.
  int restOfMessageMs = 4000;
  // From the start of one polling cycle to the start of the next.
  int pollIntervalMs = 4000;
  // How often the poll thread looks again while the link is down.
  int downCheckMs = 5000;
  // The alert thread's wait for an alert: it passes at least this often
  // when none comes, and a reopened alert channel that stays up this long
  // ends an outage.
  int alertPauseMs = 1000;
  // Between attempts to reopen the alert channel: the first pause, doubled
  // after each failure up to the longest.
  int firstReopenPauseMs = 1000;
  int longestReopenPauseMs = 5000;
  // Automatic reconnecting (7050): the pause before the first attempt,
  // doubled after each failed one up to the longest.
  int firstReconnectDelayMs = 1000;
  int maxReconnectDelayMs = 30000;
  // The RPC link's wait for the server's response event: this many waits
  // of this long before a request counts as unanswered.
  int rpcResponseWaitMs = 1000;
  int rpcResponseWaits = 14;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_LINK_TIMINGS_H_
