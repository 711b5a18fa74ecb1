#ifndef TRAXCOMM_LINK_PIPE_LINK_H_
#define TRAXCOMM_LINK_PIPE_LINK_H_

#include <memory>
#include <string>

#include "link/polled_link.h"

namespace traxcomm {

class PipeAddress;
class PipeChannel;

// The server link over two named pipes: the request pipe (configuration item
// 43, "\PIPE\SERVRCON"), on which each request is written and its reply
// read, and the alert pipe (item 44, "\PIPE\ALERTS"), which the "VWD NP
// Alert" thread reads. A pipe keeps message boundaries, so messages are not
// framed by their length prefix: the prefix of every message sent is
// rewritten to exactly three characters. Connecting registers this computer
// with the server as an alert receiver.
//
// Threads: the caller's (Get, Set, GetGroup, SetGroup under the request
// lock), "VWD NP Poll" (polling steps under the request lock) and "VWD NP
// Alert" (the alert pipe only). Both threads' waits on a pipe end when the
// thread is told to stop.
class PipeLink final : public PolledLink {
 public:
  // The error-log line when the request pipe does not open.
  static constexpr int kLineNoConnection = 350;
  // A failed alert pipe is opened again after this pause.
  static constexpr int kAlertRetryMs = 1000;
  // Groups of the alert registration.
  static constexpr int kRegisterComputer = 2006;
  static constexpr int kRegisterKind = 2007;
  static constexpr int kRegisterDetail = 2008;

  PipeLink(AttributeObject* owner, const char* serverName,
           const LinkTimings& timings = LinkTimings());
  ~PipeLink() override;

  // Kind 1 makes the request pipe's channel, any other kind the alert
  // pipe's (an existing one is kept). 0; 4 when the server name cannot stand
  // in a pipe path.
  [[nodiscard]] int CreateChannel(int kind) override;
  // Opens the request pipe (7, logged, when it does not open), starts the
  // alert thread, which opens the alert pipe, and registers for alerts: 0,
  // 73 without a thread, or the registration's 10 or 11.
  [[nodiscard]] int StartAlerts() override;
  void CreatePollThread() override;
  // The pipe exchange of one envelope (PipeTransact): the prefix rewritten,
  // one message written, one reply read. 0; 10 no request pipe or the write
  // failed; 11 no reply within the reply wait, an empty one, a broken pipe,
  // or a reply longer than the longest TRAX message. A failure on an open
  // pipe of a link that is not being destroyed delivers (207, 381).
  [[nodiscard]] int Transact(MessageEnvelope* envelope) override TRAXCOMM_REQUIRES(requestLock_);
  [[nodiscard]] int PipeTransact(MessageEnvelope* envelope) TRAXCOMM_REQUIRES(requestLock_) {
    return Transact(envelope);
  }
  // DeliverAlert for a text read from the alert pipe.
  int DeliverPipeAlert(const char* text) { return DeliverAlert(text); }
  // Replaces the pipe address with one made from the link's server name
  // (none when `name` is null). Returns 0.
  int SetPipeAddress(const char* name);

  // One turn of the alert thread: opens the alert pipe when it is not open,
  // waits for an alert (until one comes, the pipe breaks or the thread is
  // told to stop) and delivers it. Returns the pause before the next turn.
  int AlertPipeStep();

  // The text with its length prefix (the characters before the first "|")
  // rewritten for the pipe: a longer one than three characters loses its
  // first ones (1024 becomes 024), one of three stays, one of one or two
  // gets "0" in front and an empty one "00".
  static std::string RewritePrefix(const char* text);

  PipeChannel* requestPipe() const { return requestPipe_.get(); }
  PipeChannel* alertPipe() const { return alertPipe_.get(); }
  const PipeAddress* pipeAddress() const { return pipeAddress_.get(); }

 private:
  // Reads one whole message from `pipe` into *text: the parts of a message
  // longer than one read are joined, up to the longest TRAX message. 0, or
  // 11 (a longer message is dropped).
  int ReadWhole(PipeChannel* pipe, std::string* text, int timeoutMs,
                const platform::Interrupter* stop);
  // The alert registration: 0, or 10 or 11.
  int RegisterForAlerts();

  std::unique_ptr<PipeAddress> pipeAddress_;
  std::unique_ptr<PipeChannel> requestPipe_;
  std::unique_ptr<PipeChannel> alertPipe_;
  // The alert thread's own state.
  bool alertTrouble_ = false;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_PIPE_LINK_H_
