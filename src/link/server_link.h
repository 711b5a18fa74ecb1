#ifndef TRAXCOMM_LINK_SERVER_LINK_H_
#define TRAXCOMM_LINK_SERVER_LINK_H_

#include <traxcomm/base_object.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/owned_list.h"
#include "core/thread.h"
#include "link/link_timings.h"
#include "platform/mutex.h"

namespace traxcomm {

class EventRecord;
class List;
class LockedList;
class ListIterator;
class MessageEnvelope;
class NtEvent;
class NtMutex;
class ThreadRunner;
class Transaction;
class TransportChannel;
class TraxCodec;
namespace trax {
struct ReplyHeader;
}

namespace platform {
class Interrupter;
}  // namespace platform

class ServerLink;

// The base of a link's poll and alert threads: knows whether it is the
// calling thread, so that a link told to stop polling from inside one of its
// own deliveries asks its thread to stop instead of waiting for itself.
class LinkThread : public Thread {
 public:
  // A thread that waits on sockets asks for a stop interrupter (a kernel
  // object, so only such a thread has one).
  explicit LinkThread(bool withStopInterrupter = false);
  ~LinkThread() override;

  // Both also raise the stop interrupter.
  int stop() override;
  int stopAndWait() override;

  // True when called on this thread (once run() has begun).
  bool isCurrent() const { return runningOn_.load() == std::this_thread::get_id(); }
  // Sets stop (and wake) and raises the stop interrupter, without waiting
  // for the body to finish.
  void requestStop();
  // Sets wake and leaves it set: the start signal that a body waiting in
  // waitWake cannot miss (a pulse can pass before the body waits).
  void startSignal();
  // The event that stop() sets, for a channel read that should end with it.
  Event* stopEvent() const { return stop_.get(); }
  // Raised with the stop event, for a wait on a socket that should end with
  // it; null when the thread has none or it could not be made.
  const platform::Interrupter* stopInterrupter() const;
  // The link thread the caller runs on, or null on any other thread. Unlike
  // the link's own pointer to its poll thread, this stays valid while the
  // thread is being stopped.
  static LinkThread* current();

 protected:
  // Called first by run().
  void markRunning();

 private:
  std::atomic<std::thread::id> runningOn_{};
  std::unique_ptr<platform::Interrupter> stopInterrupter_;  // may be null
};

// The part every server link shares with the others: the owner, the queue of
// events waiting for delivery, the link state, the request lock and the codec.
class LinkCore : public AttributeObject {
 public:
  // Link states taken from attribute 207.
  static constexpr int kEstablished = 0;
  static constexpr int kLost = 3;
  static constexpr int kOtherState = 4;

  // `owner` is the ServerConnection that creates the link (null for a link
  // that stands alone); it must outlive the link.
  explicit LinkCore(AttributeObject* owner);
  LinkCore(const LinkCore&) = delete;
  LinkCore& operator=(const LinkCore&) = delete;
  ~LinkCore() override;

  // Makes a new TraxCodec and stores it. Returns 0.
  virtual int CreateCodec();
  // Connects the link to its server.
  [[nodiscard]] virtual int Connect() = 0;
  virtual TraxCodec* Codec() const { return codec_.get(); }

  // 0 established, 3 lost, 4 any other known state.
  int state() const { return state_.load(); }
  // 1 from a report of the lost state until a report of the established one.
  int down() const { return down_.load(); }
  AttributeObject* owner() const { return owner_; }

 protected:
  AttributeObject* owner_;            // not owned
  OwnedList<LockedList> eventQueue_;  // of EventRecords
  // Written by whichever thread delivers a 207 event, read by all.
  std::atomic<int> state_{0};
  std::unique_ptr<NtMutex> requestLock_;  // re-entrant, one exchange at a time
  std::atomic<int> down_{0};
  std::unique_ptr<TraxCodec> codec_;
};

// A receive buffer that a link keeps for its lifetime; a longer message
// enlarges it for good. A read takes whatever has arrived, so it may hold
// the start of the next message behind the one it hands out: those bytes
// are kept for the next read.
struct MessageBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;  // bytes allocated
  // The bytes held begin at data[heldAt], where the message handed out has
  // its NUL; their first byte is kept in heldFirst meanwhile.
  std::size_t heldAt = 0;
  std::size_t held = 0;
  char heldFirst = '\0';
  // The channel the held bytes came from: another one's read drops them.
  const TransportChannel* from = nullptr;

  void dropHeld() { held = 0; }
};

// The client's end of the conversation with one monitoring server: turns
// attribute reads and writes into request transactions and exchanges them
// one at a time over the request channel, keeps the polling transaction of
// the observed polled attributes, and turns alerts into events.
//
// Subclasses supply the channels, the connect, the threads and the polling
// step. Callers: the owning ServerConnection (on the client's threads) and
// the link's own poll and alert threads.
//
// Whoever deletes a link calls Shutdown first (LinkPtr does both): the
// link's threads make virtual calls on it, so they must be stopped while
// the leaf object is still whole, which no base destructor can do. A leaf
// class therefore stops nothing in its own destructor.
class ServerLink : public LinkCore {
 public:
  // Largest TRAX message a link accepts, prefix included (that of the
  // codec). A length prefix above it is refused as malformed instead of
  // being allocated, and a longer request is never sent.
  static constexpr std::size_t kMaxMessageLength = 65535;
  // Size of the reply and alert buffers at construction.
  static constexpr std::size_t kInitialBufferSize = 4096;

  // `timings` are the link's waits (the product's unless a test gives
  // others).
  ServerLink(AttributeObject* owner, const char* serverName,
             const LinkTimings& timings = LinkTimings());
  // The owner must have called Shutdown when any thread was started: a link
  // destroyed with its threads still running is a fault of its owner, which
  // is logged and ends the process rather than let them run on freed memory.
  ~ServerLink() override;

  // Sets the wake event (ending a wait between cycles, and telling Transact
  // that failures from here on are no loss of the link), stops and joins the
  // poll and alert threads and closes both channels. Idempotent. Called by
  // the thread that will delete the link, never by one of the link's own
  // threads nor inside a use of it; afterwards the link only awaits deletion.
  void Shutdown();

  // Reacts to the link state (207: 302 established, 381 lost, 301, 337 and
  // 383 other) and to 7041 (stop polling). Passes nothing on. Returns 0.
  int Update(EventRecord* event) override;
  // Registers with the link's own registry and, for a code that the
  // dictionary marks as polled, adds it to the polling transaction. Returns 0.
  int Register(int code, AttributeObject* observer) override;
  // Unregisters; the code leaves the polling transaction with its last
  // observer. Returns 0.
  int Unregister(int code, AttributeObject* observer) override;
  // Writes attribute `code` from the value text `value` (a const char*).
  // 0; 34 link down (401 is sent even then); 52 no codec; else the first
  // failure of the exchange, the transaction result and the group status.
  int Set(int code, const void* value) override;
  // GetBounded(code, buffer, TRAXCOMM_MAX_VALUE).
  int Get(int code, void* buffer) override;
  // Reads attribute `code` and copies its value text into `buffer`, writing
  // at most `size` bytes (NUL included; a longer value is cut). 0, or 6 with
  // the value copied; 34 link down; 52 no codec; 3 link lost; 11 no reply;
  // 5 malformed reply; the server's result otherwise. Code 382 sends nothing
  // and yields an empty text.
  [[nodiscard]] int GetBounded(int code, char* buffer, std::size_t size);

  // Reads one whole TRAX message from `channel` into `buffer`, NUL-ended at
  // its start: what has arrived is taken in one receive, the rest of the
  // message must follow within the rest-of-message time
  // (LinkTimings::restOfMessageMs) of its first bytes, and bytes beyond it
  // are kept in `buffer` for the next read. `length` receives the text's
  // length.
  // 0 with length 0 when nothing arrived; 5 for bytes without a length
  // prefix, a prefix above kMaxMessageLength, one that announces fewer
  // bytes than the first ten held, or a NUL inside the message; 11 when the
  // rest did not arrive in time; else the channel's result. After a failure
  // nothing is held: the stream is at an unknown place.
  [[nodiscard]] virtual int ReadMessage(TransportChannel* channel, MessageBuffer& buffer,
                                        std::uint16_t& length);
  // Makes the request channel (kind 1) or the alert channel (any other).
  [[nodiscard]] virtual int CreateChannel(int kind) = 0;
  // Delivers and destroys every queued event. 0, or 52 without a queue.
  virtual int DeliverQueued();
  // Turns each accepted group of an alert message into an event for the
  // link's observers. Returns 0.
  virtual int DeliverAlert(const char* text);
  // Makes and starts the poll thread.
  virtual void CreatePollThread() = 0;
  // Creates the poll thread when there is none and gives it the start
  // signal, or wakes the one there is. Returns without waiting: the start
  // signal stays set until the new thread takes it.
  virtual void StartPolling();
  // One polling step, run by the poll thread.
  [[nodiscard]] virtual int PollOnce() = 0;
  // Sends the envelope's request and reads its reply into it. 0; 10 no
  // request channel or the send failed; 11 no reply. A failure on an
  // open channel of a link that is not being destroyed delivers (207, 381)
  // to the link's observers.
  //
  // Only the answer to the codec's current transaction (the request in
  // flight) is taken: a reply that carries none of its groups, or another
  // serial from a server that echoes serials, is logged and discarded, and
  // the read goes on within the reply wait (LinkTimings::replyWaitMs) of the
  // send.
  [[nodiscard]] virtual int Transact(MessageEnvelope* envelope) TRAXCOMM_REQUIRES(requestLock_);
  // Opens the channels and starts the alert thread.
  [[nodiscard]] virtual int StartAlerts() = 0;
  // Exchanges a transaction that the caller built and keeps (types 0, 1, 8
  // or 9): 34 link down; the result of Encode (148 for a message longer than
  // kMaxMessageLength); 52 no codec; the exchange result; else the
  // transaction's result. The transaction is sent with a serial of the
  // link's numbering; the reply's serial replaces it, as before.
  [[nodiscard]] virtual int GetGroup(Transaction* transaction);
  [[nodiscard]] virtual int SetGroup(Transaction* transaction);

  const char* serverName() const { return serverName_.c_str(); }
  const LinkTimings& timings() const { return timings_; }
  TransportChannel* requestChannel() const { return requestChannel_.get(); }
  TransportChannel* alertChannel() const { return alertChannel_.get(); }
  // The polling transaction (the link keeps it), or null. Read it only while
  // no registration and no polling step runs.
  Transaction* pollingTransaction() const;
  bool hasPollThread() const;

  // Gives a channel a thread's stop event (null clears it). Only socket
  // channels take one.
  static void SetChannelStopSignal(TransportChannel* channel, Event* stopSignal);

  // What the link has learnt of the server's serials from its first
  // answered exchange: 0 not yet, 1 it echoes the request's serial, 2 it
  // numbers its replies its own way (replies are then matched on groups).
  int serialEcho() const { return serialEcho_.load(); }

  // Link-state values (event 207) that report the alert channel. Requests
  // are not affected, so the link is not lost (381) and its state does not
  // change: 384 alerts are not arriving (the alert connection failed, could
  // not be opened, or a badly framed alert put it out of step, and the
  // link is reopening it); 385 alerts arrive again (codes::kLinkStateAlertsLost
  // and codes::kLinkStateAlertsRestored).

 protected:
  // The poll thread's stop event while it exchanges: a reply read that it
  // ended reports no lost link. Not owned.
  Event* exchangeStop_ TRAXCOMM_GUARDED_BY(requestLock_) = nullptr;
  // True when the link is being destroyed or exchangeStop_ is set: an
  // exchange cut short then is no lost link.
  bool ExchangeStopped() const TRAXCOMM_REQUIRES(requestLock_);

  // Exchanges every envelope attached to `transaction`: 3 when the link is
  // lost; the envelope's link status; 52 without a codec; the codec's result
  // for a malformed reply.
  [[nodiscard]] int Exchange(Transaction* transaction) TRAXCOMM_REQUIRES(requestLock_);
  // Gives `transaction` the next serial of the link's numbering.
  void StampSerial(Transaction* transaction);
  // ReadMessage, with a first chunk that waits at most firstChunkMs (-1:
  // the channel's own wait).
  [[nodiscard]] int ReadMessageWithin(TransportChannel* channel, MessageBuffer& buffer,
                                      std::uint16_t& length, int firstChunkMs);
  // True when the reply in `text` is the answer to `request` (see
  // Transact); learns the server's serials from the first one.
  bool AnswersRequest(const char* text, const Transaction* request) TRAXCOMM_REQUIRES(requestLock_);
  // Writes one line to the error log (source tag "link").
  void LogLine(int line, const char* format, ...) const;
  // True once StartPolling ran: the client's connect is complete and its
  // observers registered, so reports of the alert channel reach them.
  bool ReportsOpen() const { return reportsOpen_.load(); }
  [[nodiscard]] int ExchangeEnvelopes(const List* envelopes);
  // Exchange of one whole transaction under the request lock; the common
  // part of Get, Set, GetGroup and SetGroup.
  [[nodiscard]] int LockedExchange(Transaction* transaction);
  // Stops the poll thread and destroys its runner; on that very thread,
  // asks it to stop and retires it instead.
  void StopPollThread();
  // Joins and destroys a retired poll thread.
  void JoinRetiredPollThread();
  void StopAlertThread();
  // Replaces the polling transaction with `next` (null: none).
  void InstallPolling(std::unique_ptr<Transaction> next) TRAXCOMM_REQUIRES(requestLock_);
  // A new polling transaction with the groups of the current one, plus
  // `added` when it is not 0, less `removed` when it is not 0. Null when it
  // would not encode.
  std::unique_ptr<Transaction> RebuildPolling(int added, int removed)
      TRAXCOMM_REQUIRES(requestLock_);

  const LinkTimings timings_;
  std::string serverName_;
  MessageBuffer replyBuffer_;
  // The header read of the last reply, kept so that its room is reused.
  std::unique_ptr<trax::ReplyHeader> replyHeader_ TRAXCOMM_GUARDED_BY(requestLock_);
  // True while replyHeader_ is the read of the reply last taken as an
  // answer; an exchange that needs it clears it before it sends.
  bool replyHeaderRead_ TRAXCOMM_GUARDED_BY(requestLock_) = false;
  // Reads of one attribute (Get) reuse a request per code, with its envelope
  // and texts, so that a read of a code read before allocates nothing; the
  // few codes kept are replaced in turn.
  static constexpr std::size_t kReadRequestsKept = 4;
  std::unique_ptr<Transaction> readRequests_[kReadRequestsKept] TRAXCOMM_GUARDED_BY(requestLock_);
  std::size_t nextReadSlot_ TRAXCOMM_GUARDED_BY(requestLock_) = 0;
  // The kept request for `code` (made when there is none), or null.
  Transaction* ReadRequest(int code) TRAXCOMM_REQUIRES(requestLock_);
  // The exchange of a Get's request; the value goes to `buffer`.
  [[nodiscard]] int ExchangeRead(Transaction* request, int code, char* buffer, std::size_t size)
      TRAXCOMM_REQUIRES(requestLock_);
  MessageBuffer alertBuffer_;
  // The polling transaction and the poll thread's place in it.
  // Of Transactions; null until needed.
  OwnedList<LockedList> pollList_ TRAXCOMM_GUARDED_BY(requestLock_);
  std::unique_ptr<ListIterator> pollCursor_ TRAXCOMM_GUARDED_BY(requestLock_);  // null until needed
  Transaction* currentPoll_ TRAXCOMM_GUARDED_BY(requestLock_) = nullptr;  // not owned: in pollList_
  // Counts replacements of the polling transaction.
  int pollGeneration_ TRAXCOMM_GUARDED_BY(requestLock_) = 0;
  long long cycleStart_ = 0;  // monotonic ms at which the current cycle began; 0 none
  int cycleDone_ = 0;
  std::unique_ptr<ThreadRunner> alertThread_;
  // Guards pollThread_ and retiredPoll_: StartPolling and a 7041 event may
  // come from different threads.
  mutable platform::Mutex threadMutex_;
  std::unique_ptr<ThreadRunner> pollThread_ TRAXCOMM_GUARDED_BY(threadMutex_);
  // A poll thread told to stop from inside its own delivery: it finishes its
  // step by itself and is joined before another one starts, or with the link.
  std::unique_ptr<ThreadRunner> retiredPoll_ TRAXCOMM_GUARDED_BY(threadMutex_);
  std::unique_ptr<TransportChannel> requestChannel_;
  std::unique_ptr<TransportChannel> alertChannel_;
  std::unique_ptr<NtEvent> wakeEvent_;  // set only by Shutdown
  // The next serial the link gives a request; starts from the clock, so that
  // a server that counts its replies from 0 or 1 is not taken for one that
  // echoes.
  std::atomic<int> nextSerial_;
  std::atomic<int> serialEcho_{0};  // written under requestLock_
  std::atomic<bool> reportsOpen_{false};
  std::atomic<bool> shutDown_{false};
};

// Deletes a link the way every owner must: Shutdown, then delete.
struct LinkDeleter {
  void operator()(ServerLink* link) const {
    if (link == nullptr) return;
    link->Shutdown();
    delete link;
  }
};
// A link owned by one holder (tests, mostly).
template <class L>
using LinkPtr = std::unique_ptr<L, LinkDeleter>;

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_SERVER_LINK_H_
