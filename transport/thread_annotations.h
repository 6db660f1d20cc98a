// Attributes for Clang's thread-safety analysis (-Wthread-safety): which mutex
// guards a field, which functions expect it held, which take or give it up.
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QEV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QEV_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) QEV_THREAD_ATTRIBUTE(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY QEV_THREAD_ATTRIBUTE(scoped_lockable)
// A field read or written only with the mutex held.
#define GUARDED_BY(x) QEV_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is read or written only with the mutex held.
#define PT_GUARDED_BY(x) QEV_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The caller holds these mutexes.
#define REQUIRES(...) QEV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The function takes these mutexes (this object's when none is named) and
// returns holding them.
#define ACQUIRE(...) QEV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function takes the mutex when it returns the given value.
#define TRY_ACQUIRE(...) QEV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function gives up these mutexes (this object's when none is named).
#define RELEASE(...) QEV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The caller must not hold these mutexes (the function takes them itself).
#define EXCLUDES(...) QEV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function returns a reference to this mutex.
#define RETURN_CAPABILITY(x) QEV_THREAD_ATTRIBUTE(lock_returned(x))
// The function is not checked: for the few places the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS QEV_THREAD_ATTRIBUTE(no_thread_safety_analysis)
