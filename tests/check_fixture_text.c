/* A number-and-text module in C whose text result is kept per thread: each thread's result stays
 * until that thread's next call, whatever other threads do, so it may be called from many threads
 * at once. Each thread's buffer is freed when the thread ends (a key's destructor), and the key is
 * removed at unload, so that no thread ending later calls into the unloaded module. Correct: it
 * must pass modhost --check --threads --strict. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dblkit.h"

DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)

struct buffer {
    char* text;
    size_t capacity;
};

static void free_buffer(void* b) {
    if (b == NULL) return;
    free(((struct buffer*)b)->text);
    free(b);
}

#if defined(_WIN32)
#include <windows.h>
static DWORD key = FLS_OUT_OF_INDEXES;
static void WINAPI free_at_thread_end(void* b) { free_buffer(b); }
__attribute__((constructor)) static void at_load(void) { key = FlsAlloc(free_at_thread_end); }
__attribute__((destructor)) static void at_unload(void) {
    if (key != FLS_OUT_OF_INDEXES) FlsFree(key); /* runs the destructor for the values still set */
}
static struct buffer* get(void) { return key == FLS_OUT_OF_INDEXES ? NULL : FlsGetValue(key); }
static int set(struct buffer* b) { return FlsSetValue(key, b) ? 0 : -1; }
#else
#include <pthread.h>
static pthread_key_t key;
static int have_key;
__attribute__((constructor)) static void at_load(void) { have_key = pthread_key_create(&key, free_buffer) == 0; }
__attribute__((destructor)) static void at_unload(void) {
    if (!have_key) return;
    free_buffer(pthread_getspecific(key)); /* the unloading thread's; other threads' stay allocated */
    pthread_key_delete(key);
}
static struct buffer* get(void) { return have_key ? pthread_getspecific(key) : NULL; }
static int set(struct buffer* b) { return have_key && pthread_setspecific(key, b) == 0 ? 0 : -1; }
#endif

static int inside(const struct buffer* b, const char* text) {
    const uintptr_t at = (uintptr_t)text, start = (uintptr_t)b->text;
    return b->text != NULL && at >= start && at < start + b->capacity;
}

DBLKIT_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) { return a * b; }

DBLKIT_API const char* DBLKIT_CALL SampleFunctionCharArrays(const char* a, const char* b) {
    if (a == NULL) a = "";
    if (b == NULL) b = "";
    struct buffer* buffer = get();
    if (buffer == NULL) {
        buffer = calloc(1, sizeof *buffer);
        if (buffer == NULL || set(buffer) != 0) {
            free(buffer);
            return "";
        }
    }
    const size_t la = strlen(a), lb = strlen(b);
    if (la + lb + 1 > buffer->capacity || inside(buffer, a) || inside(buffer, b)) {
        /* A new buffer first: the arguments may point into the old one. */
        char* bigger = malloc(la + lb + 1);
        if (bigger == NULL) return buffer->text ? buffer->text : "";
        memcpy(bigger, a, la);
        memcpy(bigger + la, b, lb + 1);
        free(buffer->text);
        buffer->text = bigger;
        buffer->capacity = la + lb + 1;
        return bigger;
    }
    memcpy(buffer->text, a, la);
    memcpy(buffer->text + la, b, lb + 1);
    return buffer->text;
}
