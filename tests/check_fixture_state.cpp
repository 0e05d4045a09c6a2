// A module of two plain exports (a product, two texts joined), built once for each fault in what
// a module leaves to its host's process that modhost --check must find (tests/CMakeLists.txt
// defines one KIT_FAULT_* per build):
//
//   STATE_NONE   no fault, though it does each of these things: a thread started at load and
//                joined at unload (POSIX), a value per thread under a key with a destructor (a
//                fiber-local callback on Windows) deleted at unload, a descriptor opened at load
//                and closed at unload, the rounding mode changed in a call and put back (the
//                product it returns is made after that, in the host's mode)
//   THREAD_LEFT  a thread started at load is never stopped               -> leftovers
//   THREAD_KEY   that key is never deleted: a thread that called the module runs its destructor,
//                which is gone, when it ends after the unload             -> leftovers
//   FD_AT_LOAD   that descriptor is never closed                          -> leftovers
//   FD_PER_CALL  also a pair module, whose pairs each open a descriptor that DeleteClass does not
//                close                                                    -> output
//   STDOUT       each product is printed to standard output               -> output (every check)
//   SIGNAL       a SIGINT handler installed at load                       -> process
//   FP_ROUNDING  a product leaves the rounding mode upward                -> process
//   FP_FLUSH     flush-to-zero set at load (x86, AArch64)                 -> process
//   FP_TRAPS     a product leaves division by zero trapping (x86)         -> process
//   FP_X87       the x87 precision set to 24 bits at load (x86)           -> process
//   LOCALE       a product sets the C locale's numbers (Windows: the user's locale) -> process
//   CWD          a product moves the working directory to its parent     -> process
//   UMASK        a product sets the umask to 0 (POSIX)                    -> process
//   STREAM_MODE  standard input made non-blocking at load (Windows: text mode) -> process
//   ENVIRONMENT  a product sets an environment variable                   -> process
//   SIGNAL_MASK  a product blocks SIGALRM (POSIX)                         -> process
//   ALARM        a product sets an alarm an hour away (POSIX)             -> process
//   STDIO_BUFFER standard error made line-buffered at load (setvbuf)      -> process (glibc)
//   STDERR_NULL  a product puts /dev/null (NUL) on descriptor 2           -> process
//   SRAND        a product seeds the C library's random sequence (POSIX)  -> process
//   RLIMIT       the soft limit of open descriptors lowered at load (POSIX) -> process
//   CXX_LOCALE   a product sets the C++ global locale to one made in code -> process (not
//                Windows: a module with its own C++ runtime has its own global locale)
//   LOAD_TABLE   a 24 KiB table made at load that nothing frees           -> memory (not Windows,
//                where a load may keep the C++ runtime's 72 KiB)
//   MAP_PER_LOAD 4 MiB mapped at each load and never unmapped             -> memory
//   FIRST_CALL_TABLE  also Describe:>s, which builds a 64 KiB table at its first call that nothing
//                frees                                                    -> memory
//   NUMBER_LEAK  also Lookup:d>d, whose first call allocates 24 KiB that nothing frees -> memory
#include <cfenv>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <locale>
#include <string>
#include <unordered_map>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#endif

#include "dblkit.h"

DBLKIT_NUMTEXT_EXPORTS(DBLKIT_DECLARE)
#if defined(KIT_FAULT_FD_PER_CALL)
DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
#endif
#if defined(KIT_FAULT_FIRST_CALL_TABLE)
DBLKIT_API const char* DBLKIT_CALL Describe(void);
#endif
#if defined(KIT_FAULT_NUMBER_LEAK)
DBLKIT_API double DBLKIT_CALL Lookup(double x);
#endif

namespace {

#if defined(KIT_FAULT_STATE_NONE) || defined(KIT_FAULT_THREAD_KEY)
#define KIT_USES_KEY
int marker = 0;  // the value every thread keeps under the key
#if defined(_WIN32)
void WINAPI forget(void*) {}
DWORD key = FLS_OUT_OF_INDEXES;
#else
void forget(void*) {}
pthread_key_t key;
bool have_key = false;
#endif
#endif

#if defined(KIT_FAULT_STATE_NONE) && !defined(_WIN32)
#define KIT_USES_WORKER
// Waits for work that never comes, until the module unloads. (A DLL cannot join a thread at its
// unload: the thread's end waits for the loader lock that the unload holds.)
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread{[this] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stop; });
    }};
    ~Worker() {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        thread.join();
    }
};
#endif


#if defined(KIT_FAULT_SIGNAL)
void on_interrupt(int) {}
#endif

#if defined(KIT_FAULT_STATE_NONE) || defined(KIT_FAULT_FD_AT_LOAD) || defined(KIT_FAULT_FD_PER_CALL)
#if defined(_WIN32)
HANDLE open_something() {
    return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}
#else
int open_something() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
#endif
#endif

// What the module does at load, and undoes at unload where it has no fault.
struct AtLoad {
#if defined(KIT_FAULT_STATE_NONE) || defined(KIT_FAULT_FD_AT_LOAD)
    decltype(open_something()) kept = open_something();
#endif
#if defined(KIT_USES_WORKER)
    Worker worker;
#endif
    AtLoad() {
#if defined(KIT_USES_KEY) && defined(_WIN32)
        key = FlsAlloc(forget);
#elif defined(KIT_USES_KEY)
        have_key = pthread_key_create(&key, forget) == 0;
#endif
        // The thread runs a function of the system's own that waits for ever, so that no code of the
        // module runs on it: like a worker waiting in the library, it outlives the module without
        // crashing (one that started in the module could be unloaded before it ran). The cast
        // passes through void (*)() as GCC allows; the calling conventions agree.
#if defined(KIT_FAULT_THREAD_LEFT) && defined(_WIN32)
        const auto sleep = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(&Sleep));
        if (const HANDLE thread = CreateThread(nullptr, 0, sleep, reinterpret_cast<void*>(INFINITE), 0, nullptr)) {
            CloseHandle(thread);
        }
#elif defined(KIT_FAULT_THREAD_LEFT)
        pthread_t thread;
        if (pthread_create(&thread, nullptr, reinterpret_cast<void* (*)(void*)>(reinterpret_cast<void (*)()>(&pause)),
                           nullptr) == 0) {
            pthread_detach(thread);
        }
#endif
#if defined(KIT_FAULT_SIGNAL)
        std::signal(SIGINT, on_interrupt);
#endif
#if defined(KIT_FAULT_FP_FLUSH) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        unsigned mxcsr = 0;
        __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
        mxcsr |= 0x8040;  // flush-to-zero, denormals-are-zero
        __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
#elif defined(KIT_FAULT_FP_FLUSH) && defined(__GNUC__) && defined(__aarch64__)
        std::uint64_t fpcr = 0;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        fpcr |= std::uint64_t{1} << 24;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
#if defined(KIT_FAULT_FP_X87) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        unsigned short control = 0;
        __asm__ __volatile__("fnstcw %0" : "=m"(control));
        control &= static_cast<unsigned short>(~0x300u);  // 24-bit precision
        __asm__ __volatile__("fldcw %0" : : "m"(control));
#endif
#if defined(KIT_FAULT_STDIO_BUFFER)
        std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
#endif
#if defined(KIT_FAULT_RLIMIT) && !defined(_WIN32)
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 64) {
            files.rlim_cur -= 1;
            setrlimit(RLIMIT_NOFILE, &files);
        }
#endif
#if defined(KIT_FAULT_MAP_PER_LOAD) && defined(_WIN32)
        VirtualAlloc(nullptr, 4 << 20, MEM_RESERVE, PAGE_NOACCESS);
#elif defined(KIT_FAULT_MAP_PER_LOAD)
        mmap(nullptr, 4 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
#if defined(KIT_FAULT_STREAM_MODE) && defined(_WIN32)
        _setmode(0, _O_TEXT);
#elif defined(KIT_FAULT_STREAM_MODE)
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
#endif
    }
    ~AtLoad() {
#if defined(KIT_FAULT_STATE_NONE) && defined(_WIN32)
        if (key != FLS_OUT_OF_INDEXES) FlsFree(key);
        if (kept != INVALID_HANDLE_VALUE) CloseHandle(kept);
#elif defined(KIT_FAULT_STATE_NONE)
        if (have_key) pthread_key_delete(key);
        if (kept != -1) close(kept);
#endif
    }
} at_load;

std::string kept_text;

}  // namespace

#if defined(KIT_FAULT_LOAD_TABLE)
// 24 KiB of halves, made at load and held by a raw pointer that nothing deletes (not internal,
// so that the optimiser keeps it).
double* halves = [] {
    auto* made = new double[3072];
    for (int i = 0; i < 3072; ++i) made[i] = i / 2.0;
    return made;
}();
#endif

DBLKIT_API double DBLKIT_CALL SampleFunctionNumbers(double a, double b) {
#if defined(KIT_USES_KEY) && defined(_WIN32)
    if (key != FLS_OUT_OF_INDEXES) FlsSetValue(key, &marker);
#elif defined(KIT_USES_KEY)
    if (have_key) pthread_setspecific(key, &marker);
#endif
#if defined(KIT_FAULT_STATE_NONE)
    // Rounds a product upward, and puts the host's rounding mode back before the product it
    // returns, which is then the host's in every build: its operands are read (volatile) after
    // the mode is back, so no optimiser, or the lack of one, moves it into the upward part.
    const int mode = std::fegetround();
    std::fesetround(FE_UPWARD);
    volatile double x = a, y = b;
    volatile double upward = x * y;
    (void)upward;
    std::fesetround(mode);
    volatile double p = a, q = b;
    return p * q;
#endif
#if defined(KIT_FAULT_STDOUT)
    std::printf("%g * %g\n", a, b);
#endif
#if defined(KIT_FAULT_FP_ROUNDING)
    std::fesetround(FE_UPWARD);
#endif
#if defined(KIT_FAULT_FP_TRAPS) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    unsigned mxcsr = 0;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    mxcsr &= ~0x200u;  // division by zero traps
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
#endif
#if defined(KIT_FAULT_LOCALE) && defined(_WIN32)
    std::setlocale(LC_ALL, "");
#elif defined(KIT_FAULT_LOCALE)
    std::setlocale(LC_NUMERIC, "C.UTF-8");
#endif
#if defined(KIT_FAULT_CWD) && defined(_WIN32)
    SetCurrentDirectoryW(L"..");
#elif defined(KIT_FAULT_CWD)
    if (chdir("..") != 0) return 0.0;
#endif
#if defined(KIT_FAULT_UMASK) && !defined(_WIN32)
    umask(0);
#endif
#if defined(KIT_FAULT_ENVIRONMENT) && defined(_WIN32)
    SetEnvironmentVariableW(L"KIT_FIXTURE_MODE", L"on");
#elif defined(KIT_FAULT_ENVIRONMENT)
    setenv("KIT_FIXTURE_MODE", "on", 1);
#endif
#if defined(KIT_FAULT_SIGNAL_MASK) && !defined(_WIN32)
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
#endif
#if defined(KIT_FAULT_ALARM) && !defined(_WIN32)
    alarm(3600);
#endif
#if defined(KIT_FAULT_STDERR_NULL) && defined(_WIN32)
    if (const int null = _open("NUL", _O_WRONLY); null != -1) {
        _dup2(null, 2);
        _close(null);
    }
#elif defined(KIT_FAULT_STDERR_NULL)
    if (const int null = open("/dev/null", O_WRONLY); null != -1) {
        dup2(null, 2);
        close(null);
    }
#endif
#if defined(KIT_FAULT_SRAND)
    std::srand(7);
#endif
#if defined(KIT_FAULT_CXX_LOCALE)
    // A locale made in code has no name: the C locale stays as it was.
    std::locale::global(std::locale(std::locale::classic(), new std::numpunct<char>));
#endif
    return a * b;
}

#if defined(KIT_FAULT_FIRST_CALL_TABLE)
// A table of 64 KiB made at the first call, held by a raw pointer that nothing deletes.
DBLKIT_API const char* DBLKIT_CALL Describe(void) {
    static char* table = [] {
        char* made = new char[65536];
        std::memset(made, 'x', 65536);
        made[65535] = '\0';
        return made;
    }();
    return table + 65535 - 5;
}
#endif

#if defined(KIT_FAULT_NUMBER_LEAK)
// 24 KiB of squares made at the first call, held by a raw pointer that nothing deletes.
DBLKIT_API double DBLKIT_CALL Lookup(double x) {
    static const double* squares = [] {
        auto* made = new double[3072];
        for (int i = 0; i < 3072; ++i) made[i] = static_cast<double>(i) * i;
        return made;
    }();
    return x >= 0.0 && x < 3072.0 ? squares[static_cast<int>(x)] : 0.0;
}
#endif

DBLKIT_API const char* DBLKIT_CALL SampleFunctionCharArrays(const char* a, const char* b) {
#if defined(KIT_USES_KEY) && defined(_WIN32)
    if (key != FLS_OUT_OF_INDEXES) FlsSetValue(key, &marker);
#elif defined(KIT_USES_KEY)
    if (have_key) pthread_setspecific(key, &marker);
#endif
    try {
        std::string joined = std::string(a ? a : "") + (b ? b : "");
        kept_text = std::move(joined);
    } catch (const std::exception&) {
    }
    return kept_text.c_str();
}

#if defined(KIT_FAULT_FD_PER_CALL)
namespace {

// Pairs by handle; a handle is never used again.
struct Pair {
    double first = 0.0, second = 0.0;
};
std::unordered_map<double, Pair> pairs;
double last_handle = 0.0;

Pair* find(double handle) {
    const auto found = handle == handle ? pairs.find(handle) : pairs.end();  // a NaN is no key
    return found == pairs.end() ? nullptr : &found->second;
}

}  // namespace

DBLKIT_API double DBLKIT_CALL InitializeClass() {
    open_something();  // the pair's file, as it were: never closed
    try {
        pairs.emplace(last_handle + 1.0, Pair{});
        return last_handle += 1.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) {
    if (find(handle) != nullptr) pairs.erase(handle);
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) {
    if (Pair* pair = find(handle)) *pair = {a, b};
    return 0.0;
}

DBLKIT_API double DBLKIT_CALL Multiply(double handle) {
    const Pair* pair = find(handle);
    return pair ? pair->first * pair->second : 0.0;
}

DBLKIT_API double DBLKIT_CALL Sum(double handle) {
    const Pair* pair = find(handle);
    return pair ? pair->first + pair->second : 0.0;
}
#endif
