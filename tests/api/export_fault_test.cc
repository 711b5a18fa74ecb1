// No C++ exception leaves an export: an allocation that fails inside the
// library comes back as a result code, and the session goes on working.

#include <gtest/gtest.h>
#include <traxcomm/transaction.h>
#include <traxcomm/traxcomm.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "support/temp_dir.h"
#include "support/trax_peer.h"
#include "traxcomm/codes.h"

// The replacement operators below hand out malloc's memory and take it back
// with free; GCC, seeing them inlined, takes that for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// While set, every allocation of this thread fails; the library's own
// threads (polling, alerts) are not touched.
thread_local bool failAllocations = false;

}  // namespace

// Every plain form is replaced, so that no memory of one allocator goes back
// to another (the sanitizers check that too).
void* operator new(std::size_t size) {
  if (failAllocations) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failAllocations) return nullptr;
  return std::malloc(size != 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete[](void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }

void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace traxcomm {
namespace {

// Runs `call` with every allocation of this thread failing.
template <typename Call>
int WithoutMemory(Call call) {
  failAllocations = true;
  int result = call();
  failAllocations = false;
  return result;
}

TEST(ExportFaults, AFailedAllocationIsAResultAndTheSessionGoesOn) {
  traxtest::TraxPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.setValue(codes::kLinkState, "302");
  peer.setValue(6, "100");
  ::testsupport::TempDir dir;
  std::ofstream(dir.path() + "/VOLTWARD.INI")
      << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << peer.requestPort()
      << "\nNETTCPSOCKETADDRESSALERT=" << peer.alertPort() << "\n";
  setenv("VOLTWARD", dir.path().c_str(), 1);
  char name[] = "127.0.0.1";
  ASSERT_EQ(InitClient(name), 0);

  char value[TRAXCOMM_MAX_VALUE] = "";
  Transaction read(kReadMessage);
  read.AddGroup(new TransactionGroup(kReadMessage, 6, ""));
  AttributeObject callback;
  struct Case {
    const char* call;
    int result;
  };
  const Case cases[] = {
      {"VwdGet", WithoutMemory([&] { return VwdGet(6, value); })},
      {"VwdGetBounded", WithoutMemory([&] { return VwdGetBounded(6, value, sizeof value); })},
      {"VwdSet", WithoutMemory([&] { return VwdSet(6, "90"); })},
      {"VwdGetGroup", WithoutMemory([&] { return VwdGetGroup(&read); })},
      {"VwdRegisterEventCallBack",
       WithoutMemory([&] { return VwdRegisterEventCallBack(6, &callback); })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, codes::kInternalFailure) << c.call;
  }

  // Nothing was left half done: the same calls work once memory is back.
  EXPECT_EQ(VwdGet(6, value), 0);
  EXPECT_STREQ(value, "100");
  EXPECT_EQ(VwdGetGroup(&read), 0);
  EXPECT_EQ(VwdRegisterEventCallBack(6, &callback), 0);
  EXPECT_EQ(VwdUnRegisterEventCallBack(6, &callback), 0);
  EXPECT_EQ(VwdSet(codes::kConnect, "no-such-host.invalid"), codes::kNameUnresolved);
}

}  // namespace
}  // namespace traxcomm
