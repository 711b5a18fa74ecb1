#ifndef TRAXCOMM_PLATFORM_DEADLINE_H_
#define TRAXCOMM_PLATFORM_DEADLINE_H_

#include <chrono>

namespace traxcomm {
namespace platform {

// The end of a wait, kept in the steady clock's own units. Whole
// milliseconds read twice (once for the end, once for what is left) would
// shorten a wait by one whenever a tick fell between the two reads; what is
// left is rounded up instead, so that a wait never ends before its time.
class Deadline {
 public:
  // A negative time-out has no end.
  explicit Deadline(int timeoutMs)
      : endless_(timeoutMs < 0),
        end_(Clock::now() + std::chrono::milliseconds(endless_ ? 0 : timeoutMs)) {}

  bool endless() const { return endless_; }

  // -1 for a wait without end; otherwise the whole milliseconds left,
  // rounded up, and 0 once the end has come.
  int leftMs() const {
    if (endless_) return -1;
    const auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  bool passed() const { return !endless_ && Clock::now() >= end_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool endless_;
  Clock::time_point end_;
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_DEADLINE_H_
