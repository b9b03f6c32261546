/* Embedding interface of the Korvat session core.
 *
 * The shell calls, for every run: core_prepare, core_set_sinks (state sink first, log sink
 * second), then starts a thread of its own that calls core_run. core_stop may come from any
 * thread at any time. Each sink receives one NUL-terminated UTF-8 text, valid only during the
 * call, on whichever core thread produced it. */
#ifndef KORVAT_CORE_API_H
#define KORVAT_CORE_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*core_sink)(const char* text);

void core_prepare(void);
void core_set_sinks(core_sink state_sink, core_sink log_sink);
int core_run(int argc, char** argv);
void core_stop(void);

#ifdef __cplusplus
}
#endif

#endif
