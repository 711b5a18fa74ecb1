#ifndef TRAXCOMM_PLATFORM_THREAD_ANNOTATIONS_H_
#define TRAXCOMM_PLATFORM_THREAD_ANNOTATIONS_H_

// Clang's thread-safety attributes, under our own names. With clang and
// -Wthread-safety (the TRAXCOMM_THREAD_SAFETY build) the compiler checks that
// a member marked TRAXCOMM_GUARDED_BY(mu) is only touched with `mu` held and
// that a function marked TRAXCOMM_REQUIRES(mu) is only called with it held.
// Other compilers see nothing.

#if defined(__clang__)
#define TRAXCOMM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TRAXCOMM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define TRAXCOMM_CAPABILITY(x) TRAXCOMM_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define TRAXCOMM_SCOPED_LOCKABLE TRAXCOMM_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define TRAXCOMM_GUARDED_BY(x) TRAXCOMM_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is touched only with the lock held.
#define TRAXCOMM_PT_GUARDED_BY(x) TRAXCOMM_THREAD_ANNOTATION(pt_guarded_by(x))
// Locks that must be taken in this order.
#define TRAXCOMM_ACQUIRED_BEFORE(...) TRAXCOMM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TRAXCOMM_ACQUIRED_AFTER(...) TRAXCOMM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock, and still holds it on return.
#define TRAXCOMM_REQUIRES(...) TRAXCOMM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock (the function takes it).
#define TRAXCOMM_EXCLUDES(...) TRAXCOMM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns with it held.
#define TRAXCOMM_ACQUIRE(...) TRAXCOMM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function takes the lock when it returns `ok`.
#define TRAXCOMM_TRY_ACQUIRE(...) TRAXCOMM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function releases a lock the caller held.
#define TRAXCOMM_RELEASE(...) TRAXCOMM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define TRAXCOMM_ASSERT_CAPABILITY(x) TRAXCOMM_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define TRAXCOMM_RETURN_CAPABILITY(x) TRAXCOMM_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function whose locking it cannot follow;
// the function says why.
#define TRAXCOMM_NO_THREAD_SAFETY_ANALYSIS TRAXCOMM_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TRAXCOMM_PLATFORM_THREAD_ANNOTATIONS_H_
