#include "platform/poller.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace traxcomm {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The events of one wait, by tag.
struct Waited {
  int rc = -1;
  std::vector<PollEvent> events;
  unsigned of(const void* tag) const {
    unsigned flags = 0;
    for (const PollEvent& event : events) {
      if (event.tag == tag) flags |= event.events;
    }
    return flags;
  }
};

Waited waitOnce(Poller& poller, int timeoutMs) {
  PollEvent events[8];
  int count = 0;
  Waited waited;
  waited.rc = poller.wait(timeoutMs, events, 8, &count);
  waited.events.assign(events, events + count);
  return waited;
}

// Waits until `tag` is reported with any of `flags`, for up to 5 s.
unsigned waitFor(Poller& poller, const void* tag, unsigned flags) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    unsigned got = waitOnce(poller, 100).of(tag);
    if ((got & flags) != 0) return got;
  }
  return 0;
}

// A listener on a free port, a client connected to it and the accepted,
// non-blocking server side.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(poller_.valid());
    ASSERT_EQ(listenIpv4("127.0.0.1", 0, listenBacklogMax(), &listener_, &port_), 0);
    ASSERT_EQ(setNonBlocking(listener_), 0);
    ASSERT_EQ(acceptReady(listener_, &server_), kSocketTimedOut);  // nobody yet
    ASSERT_EQ(poller_.watch(listener_, kPollReadable, &listener_), 0);
    client_ = connectClient();
    ASSERT_NE(client_, kNoSocket);
    ASSERT_NE(waitFor(poller_, &listener_, kPollReadable) & kPollReadable, 0u);
    ASSERT_EQ(acceptReady(listener_, &server_), 0);
    ASSERT_TRUE(noDelaySet(server_));
  }
  void TearDown() override {
    for (SocketId s : {client_, server_, listener_}) {
      if (s != kNoSocket) closeSocket(s);
    }
  }
  SocketId connectClient() {
    SocketId socket = kNoSocket;
    SocketAddress address;
    if (createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &socket) != 0) return kNoSocket;
    if (!makeIpv4Address("127.0.0.1", port_, &address) || connectSocket(socket, address, 16) != 0) {
      closeSocket(socket);
      return kNoSocket;
    }
    return socket;
  }

  Poller poller_;
  SocketId listener_ = kNoSocket;
  SocketId client_ = kNoSocket;
  SocketId server_ = kNoSocket;
  std::uint16_t port_ = 0;
  int tag_ = 0;  // its address is the server side's tag
};

// Readiness is reported until it goes: data stays readable until read, and
// the accepted socket never blocks on a read that finds nothing.
TEST_F(PollerTest, ReadableIsReportedUntilTheDataIsRead) {
  ASSERT_EQ(poller_.watch(server_, kPollReadable, &tag_), 0);
  EXPECT_EQ(poller_.watch(server_, kPollReadable, &tag_), kSocketReceiveFailed);  // twice
  EXPECT_EQ(waitOnce(poller_, 0).of(&tag_), 0u);
  char buffer[16];
  std::size_t received = 0;
  EXPECT_EQ(receiveReady(server_, buffer, sizeof buffer, &received), kSocketTimedOut);

  ASSERT_EQ(sendAll(client_, "12|1|abc|", 9), 0);
  EXPECT_EQ(waitFor(poller_, &tag_, kPollReadable), kPollReadable);
  EXPECT_EQ(waitOnce(poller_, 0).of(&tag_), kPollReadable);  // not read yet
  ASSERT_EQ(receiveReady(server_, buffer, 4, &received), 0);
  EXPECT_EQ(waitOnce(poller_, 0).of(&tag_), kPollReadable);  // part of it
  ASSERT_EQ(receiveReady(server_, buffer + 4, sizeof buffer - 4, &received), 0);
  EXPECT_EQ(std::string(buffer, 4 + received), "12|1|abc|");
  EXPECT_EQ(waitOnce(poller_, 0).of(&tag_), 0u);

  // Not watched for reading: nothing; forgotten: nothing, whatever comes.
  ASSERT_EQ(poller_.change(server_, 0, &tag_), 0);
  ASSERT_EQ(sendAll(client_, "x", 1), 0);
  EXPECT_EQ(waitOnce(poller_, 100).of(&tag_), 0u);
  ASSERT_EQ(poller_.change(server_, kPollReadable, &tag_), 0);
  EXPECT_EQ(waitFor(poller_, &tag_, kPollReadable), kPollReadable);
  poller_.forget(server_);
  EXPECT_EQ(waitOnce(poller_, 100).of(&tag_), 0u);
  EXPECT_EQ(poller_.change(server_, kPollReadable, &tag_), kSocketReceiveFailed);
}

// A socket is writable while its send buffer has room; once a peer that
// does not read has filled it, sends take nothing and writable stops, until
// the peer reads.
TEST_F(PollerTest, WritableStopsWhileThePeerDoesNotRead) {
  ASSERT_EQ(poller_.watch(server_, kPollWritable, &tag_), 0);
  EXPECT_EQ(waitFor(poller_, &tag_, kPollWritable), kPollWritable);
  const std::string block(64 * 1024, 'w');
  std::size_t total = 0;
  std::size_t sent = block.size();
  for (int i = 0; i < 10000 && sent == block.size(); ++i) {
    ASSERT_EQ(sendReady(server_, block.data(), block.size(), &sent), 0);
    total += sent;
  }
  ASSERT_LT(sent, block.size()) << "the send buffer never filled";
  EXPECT_EQ(sendReady(server_, block.data(), block.size(), &sent), 0);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(waitOnce(poller_, 100).of(&tag_), 0u);

  // The peer takes everything: there is room again.
  std::vector<char> sink(256 * 1024);
  std::size_t drained = 0;
  while (drained < total) {
    ASSERT_EQ(waitReadable(client_, 5000, nullptr), WaitResult::kReady);
    std::size_t n = 0;
    ASSERT_EQ(receiveSome(client_, sink.data(), sink.size(), &n), 0);
    drained += n;
  }
  EXPECT_EQ(drained, total);
  EXPECT_EQ(waitFor(poller_, &tag_, kPollWritable), kPollWritable);
}

// A peer that goes away is seen whatever is watched: readable (the read
// finds the end) when reading is watched, a hang-up even when nothing is;
// a send to it then fails with 122, never a signal.
TEST_F(PollerTest, APeerThatGoesIsSeenWhateverIsWatched) {
  ASSERT_EQ(poller_.watch(server_, kPollReadable, &tag_), 0);
  SocketId second = connectClient();
  ASSERT_NE(second, kNoSocket);
  ASSERT_NE(waitFor(poller_, &listener_, kPollReadable), 0u);
  SocketId second_server = kNoSocket;
  ASSERT_EQ(acceptReady(listener_, &second_server), 0);
  int second_tag = 0;
  ASSERT_EQ(poller_.watch(second_server, 0, &second_tag), 0);

  closeSocket(client_);
  client_ = kNoSocket;
  EXPECT_NE(waitFor(poller_, &tag_, kPollReadable) & kPollReadable, 0u);
  char buffer[8];
  std::size_t received = 0;
  EXPECT_EQ(receiveReady(server_, buffer, sizeof buffer, &received), kSocketPeerClosed);

  // Unread data at the closing end makes it reset the connection: a
  // hang-up at the other end, watched for nothing.
  ASSERT_EQ(sendAll(second_server, "unread", 6), 0);
  ASSERT_EQ(waitReadable(second, 5000, nullptr), WaitResult::kReady);
  closeSocket(second);
  EXPECT_NE(waitFor(poller_, &second_tag, kPollHangUp) & kPollHangUp, 0u);
  std::size_t sent = 0;
  int rc = 0;
  for (int i = 0; i < 100 && rc == 0; ++i) rc = sendReady(second_server, "x", 1, &sent);
  EXPECT_EQ(rc, kSocketSendFailed);
  poller_.forget(second_server);
  closeSocket(second_server);
}

// wake() ends a wait without limit from another thread, and a wake made
// while nobody waits ends the next wait; several count as one.
TEST_F(PollerTest, WakeEndsTheCurrentOrTheNextWait) {
  Clock::time_point start = Clock::now();
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poller_.wake();
  });
  Waited waited = waitOnce(poller_, -1);
  waker.join();
  EXPECT_EQ(waited.rc, 0);
  EXPECT_TRUE(waited.events.empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  poller_.wake();
  poller_.wake();
  EXPECT_EQ(waitOnce(poller_, -1).rc, 0);
  start = Clock::now();
  EXPECT_TRUE(waitOnce(poller_, 100).events.empty());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));  // the wakes were used up
}

// One armed timer serves many waits with the same end, so a wait must
// still end on its own time when an earlier one left a later end armed, and
// a spent timer never shows as an event.
TEST_F(PollerTest, EachWaitEndsOnItsOwnTime) {
  Clock::time_point start = Clock::now();
  Waited waited = waitOnce(poller_, 30);
  EXPECT_EQ(waited.rc, 0);
  EXPECT_TRUE(waited.events.empty());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_TRUE(waitOnce(poller_, 0).events.empty());  // the spent timer is gone

  ASSERT_EQ(poller_.watch(server_, kPollReadable, &tag_), 0);
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sendAll(client_, "x", 1), 0);
  });
  EXPECT_EQ(waitOnce(poller_, 10000).of(&tag_), kPollReadable);  // leaves 10 s armed
  sender.join();
  char byte;
  std::size_t got = 0;
  ASSERT_EQ(receiveReady(server_, &byte, 1, &got), 0);
  ASSERT_EQ(got, 1u);
  start = Clock::now();
  EXPECT_TRUE(waitOnce(poller_, 20).events.empty());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(PollerCallsTest, RefuseWhatTheyCannotWorkOn) {
  Poller poller;
  int tag = 0;
  EXPECT_EQ(poller.watch(kNoSocket, kPollReadable, &tag), kSocketNotHeld);
  SocketId socket = kNoSocket;
  ASSERT_EQ(createSocket(kFamilyInet, kTypeStream, kProtocolDefault, &socket), 0);
  EXPECT_EQ(poller.watch(socket, kPollReadable, nullptr), kSocketNotHeld);
  closeSocket(socket);
  int count = 1;
  PollEvent events[1];
  EXPECT_EQ(poller.wait(0, events, 0, &count), kSocketReceiveFailed);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(setNonBlocking(kNoSocket), kSocketNotHeld);
  EXPECT_EQ(acceptReady(kNoSocket, &socket), kSocketAcceptFailed);
  std::size_t sent = 1;
  EXPECT_EQ(sendReady(kNoSocket, "x", 1, &sent), kSocketSendFailed);
  EXPECT_EQ(sent, 0u);
  EXPECT_GT(listenBacklogMax(), 16);
}

// The descriptor limit goes up to what the process is allowed, and stays
// there when raised again.
TEST(PollerCallsTest, TheDescriptorLimitIsRaisedToTheMost) {
  const long before = descriptorLimit();
  const long raised = raiseDescriptorLimit();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised, static_cast<long>(limit.rlim_max));
  }
  if (before >= 0) {
    EXPECT_GE(raised, before);
  }
  EXPECT_EQ(descriptorLimit(), raised);
  EXPECT_EQ(raiseDescriptorLimit(), raised);
}

}  // namespace
}  // namespace platform
}  // namespace traxcomm
