#ifndef TRAXCOMM_LINK_SERVER_CONNECTION_H_
#define TRAXCOMM_LINK_SERVER_CONNECTION_H_

#include <traxcomm/base_object.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace traxcomm {

class ServerEntry;
class ServerLink;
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
// Link lifetime: every routed call holds a use of the link, and dropping
// the link waits until the uses in progress have ended, so a link is never
// deleted under a caller. A caller must therefore not reconnect (or drop the
// link) from inside a callback that runs within one of its own requests or
// on the link's own threads.
class ServerConnection final : public AttributeObject {
 public:
  // `owner` is the ClientConnection (not owned); its Get(7009) gives the
  // server list.
  explicit ServerConnection(AttributeObject* owner);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  // Cancels a pending timer and deletes the link.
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
  // Code 7009: the owner's Get(7009). Others: the link's Get (its value cut
  // to TRAXCOMM_MAX_VALUE bytes), or 46 without a link.
  int Get(int code, void* buffer) override;
  // The link's Set, or 46 without a link.
  int Set(int code, const void* value) override;

  // Deletes the link, if any. Returns 0.
  int DropLink();
  // Resolves `name`, creates and connects the link. 0; 144 no name; 46
  // access denied; 145 the name cannot be resolved; 146 the name and its
  // first label resolve differently; 32 no link for the protocol; else the
  // link's connect result. A connect by an unlisted dotted address may
  // overwrite `name` in place with the (not longer) short host name.
  int Connect(char* name);
  // Makes the link for `entry`'s protocol ("TCP" when TCP is available):
  // 0, or 32 when none was made.
  int CreateLink(const ServerEntry* entry);
  // The link's GetGroup / SetGroup, or 46 without a link.
  int GetGroup(Transaction* transaction);
  int SetGroup(Transaction* transaction);
  // The link's StartPolling; 46 without a link.
  int StartPolling();

  // The current link (owned by the connection), or null. Use it only while
  // nothing can drop the link; the routed operations above are safe.
  ServerLink* link() const;
  // The id of the timer that defers a (207, 381), 0 when none.
  int pendingTimer() const;

 private:
  class LinkUse;

  // Looks `name` up in the server list: 0 with `entry` filled, 49 not
  // listed, 46 listed but denied.
  int lookUp(const char* name, ServerEntry* entry);
  // Handles a (207, 381) event.
  void onLinkLost(EventRecord* event);

  AttributeObject* owner_;  // not owned

  // Guards every field below. Never held while a link or an observer runs.
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  ServerLink* link_ = nullptr;      // owned
  std::vector<ServerLink*> inUse_;  // one element per routed call in progress
  int generation_ = 0;              // increases each time a link is dropped
  int pendingTimer_ = 0;            // the timer deferring a (207, 381), 0 none
  int pendingEventId_ = 0;          // the serial of the deferred event
  int pendingGeneration_ = 0;       // generation_ when it was deferred
  int deliveringLoss_ = 0;          // deferred deliveries in progress
  bool closing_ = false;            // the destructor has begun
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_SERVER_CONNECTION_H_
