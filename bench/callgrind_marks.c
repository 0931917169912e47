/* Markers for bench/instructions.py: zero callgrind's counters before a
 * measured loop and dump them, under a label, after it. Loaded with ctypes;
 * outside valgrind the client requests do nothing. */
#include <valgrind/callgrind.h>
#include <valgrind/valgrind.h>

void bench_zero(void) { CALLGRIND_ZERO_STATS; }

void bench_dump(const char *label) { CALLGRIND_DUMP_STATS_AT(label); }

int bench_on_valgrind(void) { return RUNNING_ON_VALGRIND; }
