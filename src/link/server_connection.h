#ifndef TRAXCOMM_LINK_SERVER_CONNECTION_H_
#define TRAXCOMM_LINK_SERVER_CONNECTION_H_

#include <traxcomm/base_object.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "link/link_timings.h"
#include "link/server_link.h"
#include "platform/mutex.h"

namespace traxcomm {

class ServerDirectory;
class ServerEntry;
class ServerLink;
class ThreadRunner;
class Transaction;

// The object below the client connection: resolves a server name against
// the server list or the name service, decides access, creates the link for
// the entry's protocol, connects it, and routes attribute traffic and events
// between the client connection and the link.
//
// A lost link reports (207, 381). The connection defers that report once
// through the timer service; when the timer delivers it back, the link is
// dropped (on the timer thread) and the event is passed up once.
//
// Every link is shut down (ServerLink::Shutdown) before it is deleted.
//
// Link lifetime: every routed call holds a use of the link, and dropping
// the link waits until the uses in progress have ended, so a link is never
// deleted under a caller. A link cannot be deleted by one of its own threads,
// nor by a thread inside one of its uses: a connect or drop made there (a
// callback reconnecting) detaches the link at once and leaves its deletion
// to the connection's own thread ("VWD Reconnect"), which also runs the
// automatic reconnecting (attribute 7050).
//
// Connects are serialised. One asked for on a link thread, or on a thread
// that is already connecting, while another is in progress returns 170 at
// once: the connect in progress may be waiting for that very thread.
class ServerConnection final : public AttributeObject {
 public:
  // codes::kAutoReconnect (library-side): "1" reconnects on its own after a
  // loss, "0" (the default) leaves reconnecting to the program. A connect
  // that cannot wait for the one under way gives codes::kConnectBusy; a
  // value other than 1, 0, yes, no, on or off codes::kBadSettingValue.

  // `owner` is the ClientConnection (not owned); `directory` (not owned,
  // may be null: nothing is listed) is where names are looked up. Both must
  // outlive the connection. `timings` go to every link it makes, and give
  // the pauses of automatic reconnecting (the product's unless a test gives
  // others).
  ServerConnection(AttributeObject* owner, ServerDirectory* directory,
                   const LinkTimings& timings = LinkTimings());
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  // Stops reconnecting and the connection's thread, cancels a pending
  // timer and deletes the link (and any detached one). An automatic attempt
  // in progress is waited for.
  ~ServerConnection() override;

  // Events other than (207, 381) go to the connection's own observers; see
  // the class comment for (207, 381). Returns 0.
  int Update(EventRecord* event) override;
  // Registers `observer` with the connection and, with a link, the
  // connection with the link. Returns 0.
  int Register(int code, AttributeObject* observer) override;
  // With a link, unregisters the connection from the link; the connection's
  // own registry keeps the code, so a later connect registers it again. The
  // connection stays registered for 207, which it watches for itself.
  // Returns 0.
  int Unregister(int code, AttributeObject* observer) override;
  // Code 7009: the owner's Get(7009). 7050: "1" or "0". Others: the link's
  // Get (its value cut to TRAXCOMM_MAX_VALUE bytes), or 46 without a link.
  int Get(int code, void* buffer) override;
  // 7050: turns automatic reconnecting on or off (0, 4 no value, 171 a
  // value it does not know). Others: the link's Set, or 46 without a link.
  int Set(int code, const void* value) override;

  // Deletes the link, if any (on a link's own thread: detaches it and has
  // it deleted by the connection's thread). Returns 0.
  int DropLink();
  // Resolves `name`, creates and connects the link. 0; 144 no name; 46
  // access denied; 145 the name cannot be resolved; 146 the name and its
  // first label resolve differently; 32 no link for the protocol; 170 see
  // the class comment; else the link's connect result, in which case no
  // link is kept. A connect by an unlisted dotted address may overwrite
  // `name` in place with the (not longer) short host name.
  [[nodiscard]] int Connect(char* name);
  // Makes the link for `entry`'s protocol ("TCP" when TCP is available):
  // 0, or 32 when none was made.
  [[nodiscard]] int CreateLink(const ServerEntry* entry);
  // The link's GetGroup / SetGroup, or 46 without a link.
  [[nodiscard]] int GetGroup(Transaction* transaction);
  [[nodiscard]] int SetGroup(Transaction* transaction);
  // The link's StartPolling; 46 without a link.
  int StartPolling();

  // The current link (owned by the connection), or null. Use it only while
  // nothing can drop the link; the routed operations above are safe.
  ServerLink* link() const;
  // The id of the timer that defers a (207, 381), 0 when none.
  int pendingTimer() const;
  // True while a Connect runs (a test waits for it).
  bool connecting() const { return connecting_.load(); }
  const LinkTimings& timings() const { return timings_; }
  // The pause before the next automatic attempt, in milliseconds.
  int reconnectDelay() const;

 private:
  class LinkUse;
  class ReconnectThread;

  // Looks `name` up in the server list: 0 with `entry` filled, 49 not
  // listed, 46 listed but denied.
  [[nodiscard]] int lookUp(const char* name, ServerEntry* entry);
  // Connect, once the connect lock is held.
  [[nodiscard]] int connectHeld(char* name) TRAXCOMM_REQUIRES(connectMutex_);
  // Handles a (207, 381) event.
  void onLinkLost(EventRecord* event);
  // Starts the connection's thread unless it runs.
  void ensureThreadHeld() TRAXCOMM_REQUIRES(mutex_);
  // The body of the connection's thread: deletes detached links and makes
  // the automatic attempts when they are due.
  void runThread();
  // One automatic attempt with the last connected name.
  void attemptReconnect(const std::string& name);
  // True while a routed call uses `link`.
  bool inUseHeld(const ServerLink* link) const TRAXCOMM_REQUIRES(mutex_);

  AttributeObject* owner_;      // not owned
  ServerDirectory* directory_;  // not owned
  const LinkTimings timings_;

  // Serialises Connect. Taken before mutex_, never while a link or an
  // observer of this connection runs on another thread's behalf.
  platform::Mutex connectMutex_ TRAXCOMM_ACQUIRED_BEFORE(mutex_);
  std::atomic<bool> connecting_{false};

  // Guards every field below. Never held while a link or an observer runs.
  mutable platform::Mutex mutex_;
  platform::CondVar idle_;
  platform::CondVar threadWake_;
  LinkPtr<ServerLink> link_ TRAXCOMM_GUARDED_BY(mutex_);
  // One element per routed call in progress.
  std::vector<ServerLink*> inUse_ TRAXCOMM_GUARDED_BY(mutex_);
  // Detached, for the thread to delete.
  std::vector<LinkPtr<ServerLink>> retired_ TRAXCOMM_GUARDED_BY(mutex_);
  // Increases each time a link is dropped.
  int generation_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  // The timer deferring a (207, 381), 0 none; the serial of the deferred
  // event; generation_ when it was deferred.
  int pendingTimer_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  int pendingEventId_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  int pendingGeneration_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  int deliveringLoss_ TRAXCOMM_GUARDED_BY(mutex_) = 0;  // deferred deliveries in progress
  bool closing_ TRAXCOMM_GUARDED_BY(mutex_) = false;    // the destructor has begun
  // "VWD Reconnect", started when first needed.
  std::unique_ptr<ThreadRunner> thread_ TRAXCOMM_GUARDED_BY(mutex_);
  bool threadStop_ TRAXCOMM_GUARDED_BY(mutex_) = false;
  bool autoReconnect_ TRAXCOMM_GUARDED_BY(mutex_) = false;
  // The name of the last successful connect, as given.
  std::string lastName_ TRAXCOMM_GUARDED_BY(mutex_);
  bool reconnectDue_ TRAXCOMM_GUARDED_BY(mutex_) = false;  // an automatic attempt is scheduled
  // Monotonic milliseconds of that attempt, and the pause before it.
  long long nextAttemptAt_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  int reconnectDelayMs_ TRAXCOMM_GUARDED_BY(mutex_);
  const int firstDelayMs_;  // at least 1
  const int maxDelayMs_;    // at least firstDelayMs_
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_SERVER_CONNECTION_H_
