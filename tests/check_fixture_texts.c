/* Exports of a module's own that take or return a text, beside the per-thread SampleFunctionCharArrays
 * of check_fixture_text.c; built once for each fault that modhost --check must find (one KIT_FAULT_*
 * per build, none for fixture_texts_none, which is correct and passes --threads --strict). The
 * exports, as --sig describes them: Weigh:s>d (a checksum of the text), Parse:s>d (the number the
 * text writes), and one more where a fault needs it. The faults, and the check that names each:
 *
 *   WRITES_ARGUMENT  Weigh ends a text of over 8 bytes early while it reads it, and puts the byte
 *                    back: it writes into its argument                                 -> texts
 *   POINTS_INTO      Tail:s>s returns a pointer into its argument, past the first comma -> texts
 *   REALLOC_MOVES    Twice:s>s grows its kept buffer (realloc) before it reads its argument, which
 *                    may point into that buffer                                        -> texts
 *   FREED_SHORT      Head:s>s returns its first 4 bytes from the end of a 2 KiB block, freed as it
 *                    returns: only a short run of the freed-memory fill shows         -> texts
 *   BIG_STACK        Weigh copies its text into a 1 MiB array on the stack             -> texts
 *   SHARED_SCRATCH   Weigh copies its text into a module-wide buffer, so calls from several
 *                    threads read each other's text                                    -> threads
 *   DELAYED_OVERWRITE  Echo:s>s returns a copy kept in one buffer for all threads; a call from
 *                    another thread overwrites it only 50 us after the last write      -> threads
 *   LOCALE           Parse reads with strtod and Show:d>s writes with %g, under the host's locale
 *                                                                                      -> locale
 *
 * SHARED_SCRATCH makes the race it has happen on every run, not by chance: once calls come from
 * two threads, each of the next 64 calls waits after writing the buffer until another call has
 * written it (at most 1 ms). */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dblkit.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

DBLKIT_API double DBLKIT_CALL Weigh(const char* text);
DBLKIT_API double DBLKIT_CALL Parse(const char* text);

static double weigh(const char* text) {
    double sum = 0.0;
    for (size_t i = 0; text[i] != '\0'; ++i) sum += (double)(i + 1) * (unsigned char)text[i];
    return sum;
}

#if defined(KIT_FAULT_SHARED_SCRATCH) || defined(KIT_FAULT_DELAYED_OVERWRITE)
static uint64_t now_ns(void) {
#if defined(_WIN32)
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (uint64_t)((double)count.QuadPart * 1e9 / (double)frequency.QuadPart);
#else
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
#endif
}

static void yield(void) {
#if defined(_WIN32)
    SwitchToThread();
#else
    sched_yield();
#endif
}

static uintptr_t thread_id(void) {
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    return (uintptr_t)pthread_self();
#endif
}
#endif

#if defined(KIT_FAULT_SHARED_SCRATCH)
static char scratch[256];
static atomic_uint writes;
static atomic_uintptr_t first_caller;
static atomic_int many_callers;
static atomic_int lingering = 64; /* the calls that wait: enough to show it, few enough to stay quick */

DBLKIT_API double DBLKIT_CALL Weigh(const char* text) {
    if (text == NULL) text = "";
    uintptr_t first = 0;
    const uintptr_t me = thread_id();
    if (!atomic_compare_exchange_strong(&first_caller, &first, me) && first != me) atomic_store(&many_callers, 1);
    size_t length = strlen(text);
    if (length >= sizeof scratch) length = sizeof scratch - 1;
    memcpy(scratch, text, length);
    scratch[length] = '\0';
    const unsigned mine = atomic_fetch_add(&writes, 1) + 1;
    if (atomic_load(&many_callers) && atomic_fetch_sub(&lingering, 1) > 0) {
        const uint64_t start = now_ns();
        while (atomic_load(&writes) == mine && now_ns() - start < 1000000) yield();
    }
    return weigh(scratch);
}
#elif defined(KIT_FAULT_BIG_STACK)
DBLKIT_API double DBLKIT_CALL Weigh(const char* text) {
    char copy[1 << 20];
    if (text == NULL) text = "";
    strncpy(copy, text, sizeof copy - 1); /* fills the whole array */
    copy[sizeof copy - 1] = '\0';
    return weigh(copy);
}
#elif defined(KIT_FAULT_WRITES_ARGUMENT)
DBLKIT_API double DBLKIT_CALL Weigh(const char* text) {
    if (text == NULL) return 0.0;
    if (strlen(text) <= 8) return weigh(text);
    char* place = (char*)text + 8; /* its first 8 bytes weighed alone, then the rest */
    const char kept = *place;
    *place = '\0';
    double sum = weigh(text);
    *place = kept;
    for (size_t i = 8; text[i] != '\0'; ++i) sum += (double)(i + 1) * (unsigned char)text[i];
    return sum;
}
#else
DBLKIT_API double DBLKIT_CALL Weigh(const char* text) { return text == NULL ? 0.0 : weigh(text); }
#endif

#if defined(KIT_FAULT_LOCALE)
DBLKIT_API double DBLKIT_CALL Parse(const char* text) { return text == NULL ? 0.0 : strtod(text, NULL); }

DBLKIT_API const char* DBLKIT_CALL Show(double value);
static char shown[64];
DBLKIT_API const char* DBLKIT_CALL Show(double value) {
    snprintf(shown, sizeof shown, "%g", value);
    return shown;
}
#else
/* Digits, a point and digits, read without the locale. */
DBLKIT_API double DBLKIT_CALL Parse(const char* text) {
    if (text == NULL) return 0.0;
    double value = 0.0, scale = 1.0;
    int after_point = 0;
    for (; *text != '\0'; ++text) {
        if (*text == '.' && !after_point) {
            after_point = 1;
        } else if (*text >= '0' && *text <= '9') {
            if (after_point) scale /= 10.0;
            value = value * (after_point ? 1.0 : 10.0) + (*text - '0') * (after_point ? scale : 1.0);
        } else {
            break;
        }
    }
    return value;
}
#endif

#if defined(KIT_FAULT_POINTS_INTO)
DBLKIT_API const char* DBLKIT_CALL Tail(const char* text);
DBLKIT_API const char* DBLKIT_CALL Tail(const char* text) {
    if (text == NULL) return "";
    const char* comma = strchr(text, ',');
    return comma ? comma + 1 : text;
}
#endif

#if defined(KIT_FAULT_REALLOC_MOVES)
DBLKIT_API const char* DBLKIT_CALL Twice(const char* text);
static char* twice;
static size_t twice_size;
__attribute__((destructor)) static void free_twice(void) { free(twice); }
DBLKIT_API const char* DBLKIT_CALL Twice(const char* text) {
    if (text == NULL) text = "";
    const size_t length = strlen(text);
    if (2 * length + 1 > twice_size) {
        char* grown = realloc(twice, 2 * length + 1); /* may move: `text` may point into the old block */
        if (grown == NULL) return twice ? twice : "";
        twice = grown;
        twice_size = 2 * length + 1;
    }
    memmove(twice, text, length);
    memmove(twice + length, text, length);
    twice[2 * length] = '\0';
    return twice;
}
#endif

#if defined(KIT_FAULT_FREED_SHORT)
DBLKIT_API const char* DBLKIT_CALL Head(const char* text);
DBLKIT_API const char* DBLKIT_CALL Head(const char* text) {
    enum { kBlock = 2048, kAt = kBlock - 12 };
    if (text == NULL) text = "";
    char* block = malloc(kBlock);
    if (block == NULL) return "";
    memset(block, ' ', kBlock);
    strncpy(block + kAt, text, 4);
    block[kAt + 4] = '\0';
    free(block); /* as it returns: the result sits in the freed block's last bytes */
    return block + kAt;
}
#endif

#if defined(KIT_FAULT_DELAYED_OVERWRITE)
DBLKIT_API const char* DBLKIT_CALL Echo(const char* text);
static atomic_flag busy = ATOMIC_FLAG_INIT;
static char echoed[256];
static uint64_t written_at;
static uintptr_t written_by;
DBLKIT_API const char* DBLKIT_CALL Echo(const char* text) {
    if (text == NULL) text = "";
    while (atomic_flag_test_and_set(&busy)) yield();
    const uintptr_t me = thread_id();
    /* Another thread's result stays 50 us before this call writes over it. */
    while (written_by != me && written_by != 0 && now_ns() - written_at < 50000) yield();
    strncpy(echoed, text, sizeof echoed - 1);
    written_at = now_ns();
    written_by = me;
    atomic_flag_clear(&busy);
    return echoed;
}
#endif
