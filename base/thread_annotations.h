// Says which lock protects which state, so that clang's thread-safety
// analysis (-Wthread-safety, on in every clang build) checks every access
// at compile time: reading or writing a GUARDED_BY field, or calling a
// function that REQUIRES a lock, without holding that lock fails the
// build. g++ has no such analysis and sees nothing.
//
// The locks themselves are in base/mutex.h: libstdc++'s mutexes carry no
// annotations, so the analysis cannot see them.
#pragma once

#if defined(__clang__)
#define CRIBWELL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CRIBWELL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) CRIBWELL_THREAD_ANNOTATION(capability(x))
// On a class: its objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY CRIBWELL_THREAD_ANNOTATION(scoped_lockable)

// On a field: read only with the lock held, shared or exclusive; written
// only with it held exclusively.
#define GUARDED_BY(x) CRIBWELL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: the same for what it points to.
#define PT_GUARDED_BY(x) CRIBWELL_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: its caller holds these locks (exclusively, or shared).
#define REQUIRES(...) CRIBWELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CRIBWELL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: its caller does not hold these locks (it takes them).
#define EXCLUDES(...) CRIBWELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or gives up these locks (none named: the object
// it is called on), exclusively or shared.
#define ACQUIRE(...) CRIBWELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CRIBWELL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CRIBWELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CRIBWELL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function that gives a bool: it took the lock when it gave the value.
#define TRY_ACQUIRE(...) CRIBWELL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: from its call on, the analysis takes the lock as held by
// the caller. For a lock that the code holds in a way the analysis cannot
// follow, such as one of several chosen at run time.
#define ASSERT_CAPABILITY(x) CRIBWELL_THREAD_ANNOTATION(assert_capability(x))

// On a function: the analysis skips its body. Only for the locks'
// own code.
#define NO_THREAD_SAFETY_ANALYSIS CRIBWELL_THREAD_ANNOTATION(no_thread_safety_analysis)
