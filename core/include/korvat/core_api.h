/* Embedding interface of the Korvat session core.
 *
 * The shell calls, for every run: core_prepare, core_set_sinks (state sink first, log sink
 * second), then starts a thread of its own that calls core_run. One process may make any number
 * of runs, one after another; each run joins the threads it started and closes what it opened
 * before core_run returns. core_stop may come from any thread at any time; it returns once the
 * closers of that end have run (at once when the run had already ended, or when it is called
 * from inside a sink: see below).
 *
 * Sinks. Each sink receives one NUL-terminated UTF-8 text, valid only during the call, on
 * whichever core thread produced it. The log sink is called with the core's log lock held, the
 * state sink with the lock that keeps the state messages in order, so that each sink sees its
 * texts in the order they were made. A sink therefore:
 *   - may copy the text, hand it to a queue of its own, and call core_stop (the end is recorded
 *     at once and its closers run on a thread of the core's, once the sink has returned) and
 *     core_set_sinks;
 *   - must not call core_prepare or core_run (the process ends with a line on standard error),
 *     and must not wait for anything that another core thread, or a thread that itself waits
 *     for the core, has to do first: that thread may be waiting for the lock the sink runs under.
 *
 * Process-wide side effects: from the core's first socket on, SIGPIPE is ignored for the whole
 * process (on POSIX), so that a write to a peer that is gone gives an error instead of ending the
 * process. The sink slots stay in force from one run to the next.
 *
 * KORVAT_CORE_API marks the four functions for export when the core is built as a shared
 * library (KORVAT_CORE_SHARED, with KORVAT_CORE_BUILDING while the core itself is built). */
#ifndef KORVAT_CORE_API_H
#define KORVAT_CORE_API_H

#ifndef KORVAT_CORE_API
#if defined(KORVAT_CORE_SHARED) && defined(_WIN32)
#ifdef KORVAT_CORE_BUILDING
#define KORVAT_CORE_API __declspec(dllexport)
#else
#define KORVAT_CORE_API __declspec(dllimport)
#endif
#elif defined(KORVAT_CORE_SHARED)
#define KORVAT_CORE_API __attribute__((visibility("default")))
#else
#define KORVAT_CORE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*core_sink)(const char* text);

KORVAT_CORE_API void core_prepare(void);
KORVAT_CORE_API void core_set_sinks(core_sink state_sink, core_sink log_sink);
KORVAT_CORE_API int core_run(int argc, char** argv);
KORVAT_CORE_API void core_stop(void);

#ifdef __cplusplus
}
#endif

#endif
