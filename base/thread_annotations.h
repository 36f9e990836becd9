#pragma once
// Clang's thread-safety analysis: which mutex guards a field, which a
// function needs held or must not hold, and in which order two mutexes are
// taken. The check (scripts/check_threads.py, run by scripts/test) parses
// every file with clang -Wthread-safety; GCC, which builds the programs,
// ignores the annotations, so they cost nothing there.
//
// Use the annotated wrappers of base/mutex.h (tarnwick::Mutex, MutexLock,
// CondVar): std::mutex carries no annotation in libstdc++, so a field guarded
// by one is not checked.

#if defined(__clang__)
#define TARNWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWICK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex), or an object that holds one for its scope
// (MutexLock).
#define CAPABILITY(x) TARNWICK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARNWICK_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with `x` held; a pointer whose target is.
#define GUARDED_BY(x) TARNWICK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARNWICK_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: a mutex declared ACQUIRED_AFTER(a) is only ever taken while
// `a` is held or with neither held, never `a` while it is held.
#define ACQUIRED_AFTER(...) TARNWICK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TARNWICK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// A function called with the mutexes held (REQUIRES) or not held (EXCLUDES).
#define REQUIRES(...) TARNWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNWICK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNWICK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes, gives back or tries to take a mutex.
#define ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNWICK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARNWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNWICK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARNWICK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TARNWICK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// A function that checks (at run time, or by construction) that the mutex
// is held, after which the analysis takes it as held.
#define ASSERT_CAPABILITY(x) TARNWICK_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TARNWICK_THREAD_ANNOTATION(assert_shared_capability(x))

// A function returning a reference to the mutex named.
#define RETURN_CAPABILITY(x) TARNWICK_THREAD_ANNOTATION(lock_returned(x))

// Leaves a function out of the analysis: for code whose locking the
// analysis cannot follow (a lock handed across a callback); say why there.
#define NO_THREAD_SAFETY_ANALYSIS TARNWICK_THREAD_ANNOTATION(no_thread_safety_analysis)
