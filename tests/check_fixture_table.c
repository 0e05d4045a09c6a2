/* A pair module in C, of a design other than the kit's: one table of pairs behind one mutex,
 * grown with realloc. Correct as built plainly (fixture_c_table: safe from many threads, handles
 * that carry a generation); KIT_SMALL_IDS makes it hand out small ids, reused as soon as freed
 * (correct for a host that passes only live handles: --trusted-handles); KIT_FAULT_LAZY_THREAD
 * makes the first call from a thread other than the one that loaded it fail, once;
 * KIT_FAULT_TRUNCATED_ID (with small ids) makes SetValues and DeleteClass take a handle that is
 * not a whole number as the id below it. */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "dblkit.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)

#if defined(_WIN32)
#include <windows.h>
static SRWLOCK table_lock = SRWLOCK_INIT;
static void lock(void) { AcquireSRWLockExclusive(&table_lock); }
static void unlock(void) { ReleaseSRWLockExclusive(&table_lock); }
#else
#include <pthread.h>
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static void lock(void) { pthread_mutex_lock(&table_lock); }
static void unlock(void) { pthread_mutex_unlock(&table_lock); }
#endif

struct entry {
    double first, second;
    uint32_t generation; /* odd while the pair is live */
    uint32_t next_free;  /* index + 1 of the next free entry, 0 for none */
};

static struct entry* table;
static uint32_t used, capacity, first_free;

#if defined(KIT_SMALL_IDS)
/* The handle is the index + 1. */
static double handle_of(uint32_t index) { return (double)index + 1.0; }
static struct entry* find(double handle) {
    if (!(handle >= 1.0 && handle <= (double)used) || handle != floor(handle)) return NULL;
    struct entry* e = &table[(uint32_t)handle - 1];
    return e->generation % 2 == 1 ? e : NULL;
}
#else
/* The handle is generation * 2^32 + index + 1, a whole number below 2^53. */
static double handle_of(uint32_t index) { return ldexp((double)(table[index].generation & 0x1fffff), 32) + index + 1.0; }
static struct entry* find(double handle) {
    double whole;
    if (!(handle >= 1.0 && handle < 9007199254740992.0) || modf(handle, &whole) != 0.0) return NULL;
    const uint64_t bits = (uint64_t)whole;
    const uint32_t index = (uint32_t)(bits & 0xffffffffu);
    if (index == 0 || index > used) return NULL;
    struct entry* e = &table[index - 1];
    return e->generation % 2 == 1 && (e->generation & 0x1fffff) == (uint32_t)(bits >> 32) ? e : NULL;
}
#endif

#if defined(KIT_FAULT_TRUNCATED_ID)
/* What writes takes any number in range, 1.5 as 1 (only what reads checks for a whole number). */
static struct entry* find_to_write(double handle) {
    if (!(handle >= 1.0 && handle <= (double)used)) return NULL;
    struct entry* e = &table[(uint32_t)handle - 1];
    return e->generation % 2 == 1 ? e : NULL;
}
#else
#define find_to_write find
#endif

#if defined(KIT_FAULT_LAZY_THREAD)
/* Set up for threads on the first call from one: and that call, in error, returns no pair. */
#if defined(_WIN32)
static DWORD loader;
static void note_loader(void) { loader = GetCurrentThreadId(); }
static int other_thread(void) { return GetCurrentThreadId() != loader; }
#else
static pthread_t loader;
static void note_loader(void) { loader = pthread_self(); }
static int other_thread(void) { return !pthread_equal(pthread_self(), loader); }
#endif
static int threads_set_up;
__attribute__((constructor)) static void at_load(void) { note_loader(); }
#endif

/* Pairs left live go with the module. */
__attribute__((destructor)) static void at_unload(void) {
    free(table);
    table = NULL;
    used = capacity = first_free = 0;
}

DBLKIT_API double DBLKIT_CALL InitializeClass(void) {
    lock();
#if defined(KIT_FAULT_LAZY_THREAD)
    if (!threads_set_up && other_thread()) {
        threads_set_up = 1;
        unlock();
        return 0.0;
    }
#endif
    uint32_t index;
    if (first_free != 0) {
        index = first_free - 1;
        first_free = table[index].next_free;
    } else {
        if (used == capacity) {
            const uint32_t grown = capacity ? capacity * 2 : 64;
            struct entry* bigger = grown < (1u << 30) ? realloc(table, grown * sizeof *table) : NULL;
            if (bigger == NULL) {
                unlock();
                return 0.0;
            }
            table = bigger;
            capacity = grown;
        }
        index = used++;
        table[index].generation = 0;
    }
    table[index].first = table[index].second = 0.0;
    table[index].generation++;
    const double handle = handle_of(index);
    unlock();
    return handle;
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    lock();
    struct entry* e = find_to_write(handle);
    if (e != NULL) {
        e->generation++;
        e->next_free = first_free;
        first_free = (uint32_t)(e - table) + 1;
    }
    unlock();
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    lock();
    struct entry* e = find_to_write(handle);
    if (e != NULL) {
        e->first = a;
        e->second = b;
    }
    unlock();
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    lock();
    const struct entry* e = find(handle);
    const double product = e ? e->first * e->second : 0.0;
    unlock();
    return product;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    lock();
    const struct entry* e = find(handle);
    const double sum = e ? e->first + e->second : 0.0;
    unlock();
    return sum;
}
