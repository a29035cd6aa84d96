// Lock annotations that clang's -Wthread-safety checks (scripts/build
// threads) and every other compiler ignores. Put GUARDED_BY on a field that
// one Mutex (base/mutex.h) guards, REQUIRES / EXCLUDES on functions that
// must be called with / without it held, ACQUIRE / RELEASE on functions
// that take or give it back. NO_THREAD_SAFETY_ANALYSIS is for the rare
// function whose locking the analysis cannot follow; say why beside it.
#pragma once

#if defined(__clang__)
#define VEZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VEZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VEZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VEZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VEZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VEZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VEZ_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VEZ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VEZ_THREAD_ANNOTATION(no_thread_safety_analysis)
