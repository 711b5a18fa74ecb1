#ifndef TRAXCOMM_LINK_LINK_THREADS_H_
#define TRAXCOMM_LINK_LINK_THREADS_H_

#include <functional>

#include "link/server_link.h"

namespace traxcomm {

// A polling link's poll thread: waits for the start signal, then runs one
// polling step after another; while the link is down it only re-checks
// every down check (LinkTimings::downCheckMs, 5,000 ms in the product).
class LinkPollThread final : public LinkThread {
 public:
  // A thread whose polling steps wait on sockets or pipes asks for a stop
  // interrupter.
  LinkPollThread(ServerLink* link, const char* name, bool withStopInterrupter);

  int run() override;

 private:
  ServerLink* link_;  // not owned
};

// A link's alert thread: runs `step` again and again until it is stopped,
// sleeping the pause in milliseconds that a step returns (none for 0 or
// less).
class LinkAlertThread final : public LinkThread {
 public:
  LinkAlertThread(const char* name, bool withStopInterrupter, std::function<int()> step);

  int run() override;

 private:
  std::function<int()> step_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_LINK_THREADS_H_
