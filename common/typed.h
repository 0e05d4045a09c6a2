// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// Exports from plain C++ functions. A module writes its functions with ordinary types and turns
// each into an export in one line, giving its name, the function, its number of parameters and,
// if it likes, a line of documentation:
//
//     struct Series { double count, sum; };
//     DBLKIT_HANDLE_KIND(Series, series)
//
//     dblkit::Handle<Series> new_series() { return dblkit::make(Series{}); }
//     double add(dblkit::Handle<Series> s, double x) { ... }
//
//     DBLKIT_TYPED(SeriesNew, new_series, 0, "Makes an empty series.")
//     DBLKIT_TYPED(SeriesAdd, add, 2)
//     DBLKIT_DESCRIBED_MODULE()   // once per module: DblkitDescribe and DblkitLastError
//
// Each export has C linkage, the kit's calling convention and the double / const char* signature
// its types imply (SeriesAdd: double SeriesAdd(double, double)); the count given is checked
// against the function. No exception leaves it; a failure returns NaN (a text result: null) and
// leaves its reason for DblkitLastError. The rules for each type, the text results' lifetime and
// the description's format are in docs/description.md.
//
// State of the module (the calling threads' texts, the exports' list) is kept in classes of
// hidden visibility, as the registry keeps its own, so that every module has its own.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dblkit.h"
#include "generation_registry.h"
#include "owned_registry.h"

#if defined(_WIN32)
extern "C" __declspec(dllimport) unsigned long __stdcall FlsAlloc(void(__stdcall*)(void*));
extern "C" __declspec(dllimport) int __stdcall FlsFree(unsigned long);
extern "C" __declspec(dllimport) void* __stdcall FlsGetValue(unsigned long);
extern "C" __declspec(dllimport) int __stdcall FlsSetValue(unsigned long, void*);
#else
#include <pthread.h>
#endif

#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#define DBLKIT_TYPED_TRY try
#define DBLKIT_TYPED_CATCH(failed)                                                      \
    catch (const std::exception& e) {                                                   \
        failed(e.what());                                                               \
    }                                                                                   \
    catch (...) {                                                                       \
        failed("an exception that is not a std::exception");                            \
    }
#include <exception>
#else
#define DBLKIT_TYPED_TRY
#define DBLKIT_TYPED_CATCH(failed)
#endif

namespace dblkit {

// Declares T a kind of handle, named `kind` in signatures ("[series]"), its objects kept in a
// registry of the module's own. At global scope, once per type. A third argument, if given, is the
// most objects of the kind that may be live at once: making one more fails (NaN, and a reason),
// and the description states it ("limit series 64"), so that hosts and the checker keep to it.
//
//   DBLKIT_HANDLE_KIND(T, kind [, limit])  T is copied in and out (trivially copyable)
//   DBLKIT_OWNED_KIND(T, kind [, limit])   T owns a resource: it lives in one place, reached
//                                          through the handle while a call uses it, and is
//                                          destroyed when its handle is ended and no call uses it
template <class T>
struct Kind {
    static constexpr bool declared = false;
    static constexpr bool owned = false;
};

namespace typed_detail {
// "limit series 64": the description's line of a kind with a limit, and the reason a make past it
// fails with, made by the compiler.
template <std::size_t N>
struct LimitLine {
    char text[N + 32] = {};
    char reason[N + 64] = {};
    constexpr LimitLine(const char* kind, std::size_t limit) {
        char digits[24] = {};
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + limit % 10);
            limit /= 10;
        } while (limit != 0);
        std::size_t at = 0;
        auto add = [&](char* to, const char* from) {
            while (*from != '\0') to[at++] = *from++;
        };
        add(text, "limit ");
        add(text, kind);
        add(text, " ");
        for (std::size_t i = n; i != 0; --i) text[at++] = digits[i - 1];
        at = 0;
        add(reason, "the limit of ");
        for (std::size_t i = n; i != 0; --i) reason[at++] = digits[i - 1];
        add(reason, " live ");
        add(reason, kind);
        add(reason, " objects is reached: end one first");
    }
};
}  // namespace typed_detail

#define DBLKIT_KIND_COMMON_(T, kind, ...)                                                              \
    static constexpr bool declared = true;                                                             \
    static constexpr char name[] = #kind;                                                              \
    static constexpr std::size_t limit = std::size_t{0 __VA_OPT__(+(__VA_ARGS__))};                    \
    __VA_OPT__(static_assert((__VA_ARGS__) > 0, "DBLKIT_HANDLE_KIND: a limit is at least 1");)           \
    static_assert(limit <= 0xffffffffu, "DBLKIT_HANDLE_KIND: a limit is at most 2^32 - 1");           \
    static constexpr ::dblkit::typed_detail::LimitLine<sizeof(#kind)> limit_line{#kind, limit};

#define DBLKIT_HANDLE_KIND(T, kind, ...)                                                           \
    template <>                                                                                    \
    struct DBLKIT_REGISTRY_HIDDEN dblkit::Kind<T> {                                                \
        DBLKIT_KIND_COMMON_(T, kind __VA_OPT__(, ) __VA_ARGS__)                                    \
        static constexpr bool owned = false;                                                       \
        /* constant-initialised, never destroyed: see generation_registry.h */                     \
        static GenerationRegistry<T>& registry() noexcept {                                        \
            static GenerationRegistry<T> objects;                                                  \
            return objects;                                                                        \
        }                                                                                          \
        /* the objects live, where there is a limit */                                             \
        static std::atomic<std::size_t>& live() noexcept {                                         \
            static std::atomic<std::size_t> count{0};                                              \
            return count;                                                                          \
        }                                                                                          \
    };                                                                                             \
    DBLKIT_KIND_LIMIT_LINE_(T, kind __VA_OPT__(, ) __VA_ARGS__)

#define DBLKIT_OWNED_KIND(T, kind, ...)                                                            \
    template <>                                                                                    \
    struct DBLKIT_REGISTRY_HIDDEN dblkit::Kind<T> {                                                \
        DBLKIT_KIND_COMMON_(T, kind __VA_OPT__(, ) __VA_ARGS__)                                    \
        static constexpr bool owned = true;                                                        \
        /* constant-initialised, never destroyed: its objects are, at unload */                    \
        static OwnedRegistry<T>& registry() noexcept {                                             \
            static OwnedRegistry<T> objects{static_cast<std::uint32_t>(limit)};                    \
            return objects;                                                                        \
        }                                                                                          \
    };                                                                                             \
    DBLKIT_KIND_LIMIT_LINE_(T, kind __VA_OPT__(, ) __VA_ARGS__)

// A kind with a limit adds its line to the description.
#define DBLKIT_KIND_LIMIT_LINE_(T, kind, ...) __VA_OPT__(DBLKIT_KIND_LIMIT_LINE_AT_(T, kind, __LINE__))
#define DBLKIT_KIND_LIMIT_LINE_AT_(T, kind, line) DBLKIT_KIND_LIMIT_LINE_AT2_(T, kind, line)
#define DBLKIT_KIND_LIMIT_LINE_AT2_(T, kind, line)                                                 \
    static ::dblkit::typed_detail::Registration dblkit_limit_##kind##_##line{::dblkit::Kind<T>::limit_line.text};

// A handle taken as the first argument: the object as it was when the call started, and writes
// to it. A write returns false when the object is gone meanwhile (another thread ended it).
template <class T, bool = Kind<T>::owned>
class Handle {
    static_assert(Kind<T>::declared, "dblkit::Handle<T>: T is not a declared kind (DBLKIT_HANDLE_KIND(T, name))");
    // Made before the call's try, where a throw would end the host.
    static_assert(std::is_nothrow_default_constructible_v<T>, "dblkit::Handle<T>: T's default constructor may throw");

public:
    Handle() = default;
    explicit Handle(double id, const T& object = T{}) : id_(id), object_(object) {}

    double id() const noexcept { return id_; }
    const T& operator*() const noexcept { return object_; }
    const T* operator->() const noexcept { return &object_; }

    // f(T&), noexcept, applied with no other write in between; the copy here is updated too.
    template <class F>
    [[nodiscard]] bool update(F f) noexcept {
        // Checked here, not by the registry, which sees only the noexcept wrapper below: a throwing
        // f would end the process from inside an export.
        static_assert(std::is_nothrow_invocable_v<F&, T&>, "update() takes a function marked noexcept");
        return Kind<T>::registry().update(id_, [&](T& object) noexcept {
            f(object);
            object_ = object;
        });
    }
    [[nodiscard]] bool store(const T& value) noexcept {
        if (!Kind<T>::registry().store(id_, value)) return false;
        object_ = value;
        return true;
    }

private:
    double id_ = 0.0;
    T object_{};
};

// A handle of an owned kind: the object itself, kept alive while the handle lives (the call). The
// guard orders nothing between calls on several threads: the object keeps its own lock.
template <class T>
class Handle<T, true> {
public:
    Handle() = default;
    Handle(double id, typename OwnedRegistry<T>::Use use) noexcept : id_(id), use_(std::move(use)) {}
    explicit Handle(double id) noexcept : id_(id) {}  // a made one, as a result

    double id() const noexcept { return id_; }
    T& operator*() const noexcept { return *use_; }
    T* operator->() const noexcept { return use_.get(); }

private:
    double id_ = 0.0;
    typename OwnedRegistry<T>::Use use_;
};

// A handle that the call ends, taken as the first argument: the object is removed before the
// function runs, which gets its last value (an owned object: the object, destroyed once the call
// and every other call that uses it are done).
template <class T, bool = Kind<T>::owned>
class Ends {
    static_assert(Kind<T>::declared, "dblkit::Ends<T>: T is not a declared kind (DBLKIT_HANDLE_KIND(T, name))");
    // Made before the call's try, where a throw would end the host.
    static_assert(std::is_nothrow_default_constructible_v<T>, "dblkit::Ends<T>: T's default constructor may throw");

public:
    Ends() = default;
    Ends(double id, const T& object) : id_(id), object_(object) {}
    double id() const noexcept { return id_; }
    const T& operator*() const noexcept { return object_; }
    const T* operator->() const noexcept { return &object_; }

private:
    double id_ = 0.0;
    T object_{};
};

template <class T>
class Ends<T, true> {
public:
    Ends() = default;
    Ends(double id, typename OwnedRegistry<T>::Use use) noexcept : id_(id), use_(std::move(use)) {}
    double id() const noexcept { return id_; }
    T& operator*() const noexcept { return *use_; }
    T* operator->() const noexcept { return use_.get(); }

private:
    double id_ = 0.0;
    typename OwnedRegistry<T>::Use use_;
};

// A new object of a declared kind, for a function whose result is a Handle<T>. Its id is 0.0 when
// the registry has no room or the kind's limit is reached (the export then fails).
template <class T>
Handle<T> make(const T& value = T{}) noexcept {
    static_assert(!Kind<T>::owned, "dblkit::make: an owned kind's object is given as a std::unique_ptr<T>");
    GenerationRegistry<T>& registry = Kind<T>::registry();
    if constexpr (Kind<T>::limit != 0) {
        // Relaxed: a count, which orders nothing else.
        if (Kind<T>::live().fetch_add(1, std::memory_order_relaxed) >= Kind<T>::limit) {
            Kind<T>::live().fetch_sub(1, std::memory_order_relaxed);
            return Handle<T>{};
        }
    }
    const double id = registry.create();
    if (id != 0.0 && registry.store(id, value)) return Handle<T>{id, value};
    if (id != 0.0) registry.remove(id);
    if constexpr (Kind<T>::limit != 0) Kind<T>::live().fetch_sub(1, std::memory_order_relaxed);
    return Handle<T>{};
}

// An owned kind's new object, made by the function (whose exceptions, with their reasons, fail the
// export), kept behind a new handle. Its id is 0.0 when there is no room or the kind's limit is
// reached: the object is then destroyed.
template <class T>
Handle<T> make(std::unique_ptr<T> object) noexcept {
    static_assert(Kind<T>::owned, "dblkit::make(std::unique_ptr<T>): T is not an owned kind (DBLKIT_OWNED_KIND)");
    return Handle<T>{Kind<T>::registry().adopt(object.release())};
}

namespace typed_detail {

template <class>
inline constexpr bool kAlways = false;
template <class T>
struct IsHandle : std::false_type {};
template <class T, bool B>
struct IsHandle<Handle<T, B>> : std::true_type {
    using Object = T;
};
template <class T>
struct IsEnds : std::false_type {};
template <class T, bool B>
struct IsEnds<Ends<T, B>> : std::true_type {
    using Object = T;
};
template <class T>
inline constexpr bool kInteger = std::is_integral_v<T> && std::numeric_limits<T>::digits <= 64 && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                 !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                                 !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
template <class T>
inline constexpr bool kText = std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string> ||
                              std::is_same_v<T, const char*>;

// What a parameter or result travels as: 'd' or 's'. Anything else does not compile.
template <class T>
constexpr char travels_as() {
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, bool> || kInteger<T> || IsHandle<T>::value ||
                  IsEnds<T>::value || std::is_void_v<T>) {
        return 'd';
    } else if constexpr (kText<T>) {
        return 's';
    } else if constexpr (std::is_integral_v<T>) {  // __int128, integral in GNU modes
        static_assert(kAlways<T>, "dblkit: a typed export takes integers of at most 64 bits");
        return '?';
    } else {
        static_assert(kAlways<T>, "dblkit: a typed export takes and returns only double, bool, integers, "
                                  "std::string_view, std::string, const char*, dblkit::Handle<T> and dblkit::Ends<T> "
                                  "(and returns void)");
        return '?';
    }
}
template <class T>
using CType = std::conditional_t<travels_as<T>() == 's', const char*, double>;

template <class F>
struct Function;
template <class R, class... P>
struct Function<R (*)(P...)> {
    using Result = std::remove_cv_t<R>;
    using Parameters = std::tuple<std::remove_cvref_t<P>...>;
    static constexpr std::size_t kArity = sizeof...(P);
};
template <class R, class... P>
struct Function<R (*)(P...) noexcept> : Function<R (*)(P...)> {};

template <class F, std::size_t I>
using Parameter = std::tuple_element_t<I, typename Function<F>::Parameters>;
template <class F, std::size_t I>
using CArg = CType<Parameter<F, I>>;
template <class F>
using CResult = CType<typename Function<F>::Result>;

// An export's line of the description, made by the compiler: "export Name:SIGNATURE doc".
struct Line {
    char text[512] = {};
    std::size_t size = 0;
    constexpr void add(char c) { text[size++] = c; }
    constexpr void add(const char* s) {
        while (*s != '\0') add(*s++);
    }
};

inline void documentation_must_be_one_line_under_512_bytes_with_the_signature() {}

template <class T>
constexpr void add_parameter(Line& line) {
    if constexpr (IsHandle<T>::value || IsEnds<T>::value) {
        line.add(IsEnds<T>::value ? "~[" : "[");
        if constexpr (IsHandle<T>::value) {
            line.add(Kind<typename IsHandle<T>::Object>::name);
        } else {
            line.add(Kind<typename IsEnds<T>::Object>::name);
        }
        line.add(']');
    } else {
        line.add(travels_as<T>());
    }
}

template <class... P>
constexpr bool handles_first(std::tuple<P...>*) {
    const bool handle[] = {false, (IsHandle<P>::value || IsEnds<P>::value)...};  // [0]: none
    for (std::size_t i = 2; i < sizeof handle; ++i) {
        if (handle[i]) return false;
    }
    return true;
}

template <class R, class... P, std::size_t... I>
constexpr void add_parameters(Line& line, std::tuple<P...>*, std::index_sequence<I...>) {
    (add_parameter<std::tuple_element_t<I, std::tuple<P...>>>(line), ...);
}

template <class F, std::size_t kCount>
constexpr Line export_line(const char* name, const char* documentation) {
    using Fn = Function<F>;
    static_assert(Fn::kArity == kCount, "DBLKIT_TYPED: the count given is not the function's number of parameters");
    static_assert(kCount <= 4, "DBLKIT_TYPED: an export takes at most four arguments");
    using R = typename Fn::Result;
    static_assert(!IsEnds<R>::value, "DBLKIT_TYPED: a function cannot return dblkit::Ends<T>");
    static_assert(handles_first(static_cast<typename Fn::Parameters*>(nullptr)),
                  "DBLKIT_TYPED: a handle can only be an export's first parameter");
    Line line;
    line.add("export ");
    line.add(name);
    line.add(':');
    add_parameters<R>(line, static_cast<typename Fn::Parameters*>(nullptr), std::make_index_sequence<kCount>{});
    line.add('>');
    if constexpr (IsHandle<R>::value) {
        line.add('[');
        line.add(Kind<typename IsHandle<R>::Object>::name);
        line.add(']');
    } else {
        line.add(travels_as<R>());
    }
    if (*documentation != '\0') {
        line.add(' ');
        for (const char* c = documentation; *c != '\0'; ++c) {
            // Not constant, so a compile error naming it (also where exceptions are off).
            if (*c == '\n' || *c == '\r' || line.size + 1 >= sizeof line.text) documentation_must_be_one_line_under_512_bytes_with_the_signature();
            line.add(*c);
        }
    }
    return line;
}

// What the module keeps: the registered exports, and each calling thread's texts (a block per
// thread, freed when the thread ends or the module unloads, whichever comes first).
class DBLKIT_REGISTRY_HIDDEN Module {
public:
    // A text result kept for its thread and export: a buffer that only grows, so that a call
    // copies its text and allocates nothing once the buffer is big enough.
    struct Kept {
        char* text = nullptr;
        std::size_t capacity = 0;  // with the terminating null
    };
    struct Thread {
        Kept* kept = nullptr;  // by export number
        std::size_t count = 0;
        std::string error, error_read;
        Thread* next = nullptr;
        Thread* previous = nullptr;
        Thread() = default;
        Thread(const Thread&) = delete;
        Thread& operator=(const Thread&) = delete;
        ~Thread() {
            for (std::size_t i = 0; i < count; ++i) delete[] kept[i].text;
            delete[] kept;
        }
    };
    struct Export {
        const char* line;
        std::size_t number;
        Export* next;
    };

    // At load, from each export's registration: its number.
    static std::size_t add(Export& e) noexcept {
        Module& m = state_;
        e.number = m.count_++;
        e.next = nullptr;
        Export** at = &m.first_;
        while (*at != nullptr) at = &(*at)->next;
        *at = &e;
        return e.number;
    }

    // The description's first lines, from DBLKIT_DESCRIBED_MODULE: kept as a string in the module's
    // data, where the build reads it (as it reads each export's line) without running the module.
    static void set_head(const char* head) noexcept { state_.head_ = head; }

    // Copies `size` bytes at `data` into the thread's buffer of export `number`, which keeps them
    // until the thread's next call of that export; null without memory. `data` may lie in that
    // buffer itself (an argument that was the export's last result).
    static const char* keep(Thread& t, std::size_t number, const char* data, std::size_t size) noexcept {
        if (number >= t.count && !grow(t, number + 1)) return nullptr;
        Kept& k = t.kept[number];
        if (size >= k.capacity) {
            const std::size_t capacity = size < 32 ? 32 : size + 1 + size / 2;
            char* text = new (std::nothrow) char[capacity];
            if (text == nullptr) return nullptr;
            if (size != 0) std::memcpy(text, data, size);  // before the old buffer goes: `data` may be in it
            delete[] k.text;
            k.text = text;
            k.capacity = capacity;
        } else if (size != 0) {
            std::memmove(k.text, data, size);
        }
        k.text[size] = '\0';
        return k.text;
    }

    // The calling thread's block, made on its first need; null without memory, or once the
    // module's state is gone (a call from a host's static destructor after the unload began).
    static Thread* thread() noexcept {
        Module& m = state_;
        if (!m.has_key_) return nullptr;
        Thread* t = get(m);
        if (t != nullptr) return t;
        t = new (std::nothrow) Thread;
        if (t == nullptr) return nullptr;
        // Room for every export registered so far (all of them, once the module is loaded).
        t->kept = new (std::nothrow) Kept[m.count_ + 1];
        if (t->kept == nullptr) {
            delete t;
            return nullptr;
        }
        t->count = m.count_ + 1;
        m.lock();
        if (m.released_) {
            m.unlock();
            delete t;
            return nullptr;
        }
        t->next = m.threads_;
        if (m.threads_ != nullptr) m.threads_->previous = t;
        m.threads_ = t;
        m.unlock();
        if (!set(m, t)) {
            forget(t);
            return nullptr;
        }
        return t;
    }

    // Keeps `reason` as the calling thread's last error.
    static void fail(const char* reason) noexcept {
        Thread* t = thread();
        if (t == nullptr) return;
        DBLKIT_TYPED_TRY { t->error = reason; }
        DBLKIT_TYPED_CATCH([](const char*) {})
    }

    static const char* last_error() noexcept {
        Thread* t = thread();
        if (t == nullptr) return "";
        t->error_read.swap(t->error);
        t->error.clear();
        return t->error_read.c_str();
    }

    // The description, made at its first reading and kept until the unload.
    static const char* describe() noexcept {
        Module& m = state_;
        m.lock();
        if (!m.described_ && !m.released_) {
            DBLKIT_TYPED_TRY {
                std::string& text = m.description_;
                text = m.head_ != nullptr ? m.head_ : "";
                for (const Export* e = m.first_; e != nullptr; e = e->next) (text += e->line) += '\n';
                m.described_ = true;
            }
            DBLKIT_TYPED_CATCH([](const char*) {})
        }
        const char* text = m.described_ ? m.description_.c_str() : nullptr;
        m.unlock();
        return text;
    }

    Module() noexcept {
#if defined(_WIN32)
        key_ = FlsAlloc(&at_thread_end);
        has_key_ = key_ != 0xfffffffful;  // FLS_OUT_OF_INDEXES
#else
        has_key_ = pthread_key_create(&key_, &at_thread_end) == 0;
#endif
    }
    // At unload: every block still held is freed here, and no thread's end calls in from now on.
    ~Module() {
        lock();
        released_ = true;
        described_ = false;  // a host's late call finds no description rather than a freed one
        for (Thread* t = threads_; t != nullptr;) delete std::exchange(t, t->next);
        threads_ = nullptr;
        unlock();
        if (has_key_) {
            has_key_ = false;
#if defined(_WIN32)
            FlsFree(key_);  // its callbacks find the state released
#else
            pthread_key_delete(key_);
#endif
        }
    }

private:
#if defined(_WIN32)
    static void __stdcall at_thread_end(void* t) { forget(static_cast<Thread*>(t)); }
    static Thread* get(Module& m) noexcept { return static_cast<Thread*>(FlsGetValue(m.key_)); }
    static bool set(Module& m, Thread* t) noexcept { return FlsSetValue(m.key_, t) != 0; }
    unsigned long key_ = 0;
#else
    static void at_thread_end(void* t) { forget(static_cast<Thread*>(t)); }
    static Thread* get(Module& m) noexcept { return static_cast<Thread*>(pthread_getspecific(m.key_)); }
    static bool set(Module& m, Thread* t) noexcept { return pthread_setspecific(m.key_, t) == 0; }
    pthread_key_t key_{};
#endif
    // More exports than the module had when the block was made (an export called while the
    // module was still loading).
    static bool grow(Thread& t, std::size_t count) noexcept {
        Kept* kept = new (std::nothrow) Kept[count];
        if (kept == nullptr) return false;
        for (std::size_t i = 0; i < t.count; ++i) kept[i] = t.kept[i];
        delete[] t.kept;
        t.kept = kept;
        t.count = count;
        return true;
    }
    static void forget(Thread* t) noexcept {
        Module& m = state_;
        m.lock();
        if (!m.released_) {  // else the unload freed it
            if (t->previous != nullptr) t->previous->next = t->next;
            if (t->next != nullptr) t->next->previous = t->previous;
            if (m.threads_ == t) m.threads_ = t->next;
            delete t;
        }
        m.unlock();
    }
    // Taken at a thread's first call and end, and to read the description: rarely, briefly. A
    // pthread mutex where there is one, which race analyzers (Helgrind, DRD) understand, where a
    // lock built of atomics looks to them like a race; statically made and never destroyed, so a
    // thread's end callback may still take it during the unload.
#if defined(_WIN32)
    void lock() noexcept {
        while (locked_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }
    std::atomic<bool> locked_{false};
#else
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
    bool has_key_ = false;
    bool released_ = false;
    bool described_ = false;
    std::size_t count_ = 0;
    Export* first_ = nullptr;
    const char* head_ = nullptr;
    Thread* threads_ = nullptr;
    std::string description_;
    static Module state_;
};
inline Module Module::state_;

// An export's entry in the module's list, made at load.
struct DBLKIT_REGISTRY_HIDDEN Registration {
    Module::Export entry;
    explicit Registration(const char* line) noexcept : entry{line, 0, nullptr} { Module::add(entry); }
};

struct DBLKIT_REGISTRY_HIDDEN Head {
    explicit Head(const char* head) noexcept { Module::set_head(head); }
};

template <class R>
R failure() noexcept {
    if constexpr (std::is_same_v<R, double>) {
        return std::numeric_limits<double>::quiet_NaN();
    } else {
        return nullptr;
    }
}

// Whether a double is finite, read from its bits: -ffast-math may drop isfinite() and NaN checks.
inline bool finite(double x) noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits >> 52 & 0x7ff) != 0x7ff;
}

// An argument as the function's parameter type; false (with the reason) if it cannot be one.
template <class T>
bool convert(double x, T& out, const char*& reason) noexcept {
    if constexpr (std::is_same_v<T, double>) {
        out = x;
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (finite(x) && (x == 0.0 || x == 1.0)) {
            out = x == 1.0;
            return true;
        }
        reason = "a bool argument must be 0 or 1";
        return false;
    } else {
        static_assert(kInteger<T>);
        // Bounds every double of which is exact: the type's own, within +-2^53.
        constexpr double kExact = 9007199254740992.0;
        constexpr double lowest = std::is_signed_v<T> ? std::max(static_cast<double>(std::numeric_limits<T>::min()), -kExact) : 0.0;
        constexpr double highest = std::min(static_cast<double>(std::numeric_limits<T>::max()), kExact);
        if (!finite(x) || !(x >= lowest && x <= highest) || std::trunc(x) != x) {
            reason = "an integer argument must be a whole number within its type's range";
            return false;
        }
        out = static_cast<T>(x);
        return true;
    }
}

template <class T>
bool convert(const char* text, T& out, const char*& reason) noexcept {
    if constexpr (std::is_same_v<T, const char*>) {
        out = text;
        return true;
    } else {
        if (text == nullptr) {
            reason = "a null text";
            return false;
        }
        if constexpr (std::is_same_v<T, std::string>) {
#if !defined(__cpp_exceptions) && !defined(_CPPUNWIND)
            // The copy's bad_alloc would end the host, with no handler to turn it into a failure.
            static_assert(kAlways<T>, "dblkit: built without exceptions, a typed export cannot take a std::string "
                                      "(copying it may run out of memory): take a std::string_view");
#endif
            DBLKIT_TYPED_TRY {
                out = text;
                return true;
            }
            // The reason is a text of our own: an exception's what() dies with the exception.
            DBLKIT_TYPED_CATCH([&](const char*) { reason = "no memory for a text argument"; })
            return false;
        } else {
            out = std::string_view(text);
            return true;
        }
    }
}

// The first argument as a handle: the object it names, or false.
template <class T>
bool convert(double id, Handle<T, true>& out, const char*& reason) noexcept {
    typename OwnedRegistry<T>::Use use = Kind<T>::registry().use(id);
    if (!use) {
        reason = "a handle that names no object of its kind";
        return false;
    }
    out = Handle<T, true>(id, std::move(use));
    return true;
}
template <class T>
bool convert(double id, Ends<T, true>& out, const char*& reason) noexcept {
    // Used, then removed: of two threads that end one object at once, one succeeds; the object
    // lives until this call (and any other using it) is done.
    typename OwnedRegistry<T>::Use use = Kind<T>::registry().use(id);
    if (!use || !Kind<T>::registry().remove(id)) {
        reason = "a handle that names no object of its kind";
        return false;
    }
    out = Ends<T, true>(id, std::move(use));
    return true;
}
template <class T>
bool convert(double id, Handle<T, false>& out, const char*& reason) noexcept {
    T object;
    if (!Kind<T>::registry().load(id, object)) {
        reason = "a handle that names no object of its kind";
        return false;
    }
    out = Handle<T>(id, object);
    return true;
}
template <class T>
bool convert(double id, Ends<T, false>& out, const char*& reason) noexcept {
    T object;
    // Read, then removed: of two threads that end one object at once, one succeeds.
    if (!Kind<T>::registry().load(id, object) || !Kind<T>::registry().remove(id)) {
        reason = "a handle that names no object of its kind";
        return false;
    }
    if constexpr (Kind<T>::limit != 0) Kind<T>::live().fetch_sub(1, std::memory_order_relaxed);
    out = Ends<T>(id, object);
    return true;
}

// Whether a kind with a limit has as many objects live as it allows (a moment's view).
template <class T>
bool at_limit() noexcept {
    if constexpr (Kind<T>::owned) {
        return Kind<T>::registry().full();
    } else {
        return Kind<T>::live().load(std::memory_order_relaxed) >= Kind<T>::limit;
    }
}

// The function's result as the export returns it. A text goes into this thread's buffer of the
// export, which keeps it until the thread's next call of it.
template <class R>
CType<R> give(R&& result, std::size_t number, const char*& reason) {
    if constexpr (std::is_same_v<R, double>) {
        return result;
    } else if constexpr (std::is_same_v<R, bool>) {
        return result ? 1.0 : 0.0;
    } else if constexpr (kInteger<R>) {
        // Compared as integers: a double of 2^53 + 1 would already be rounded to 2^53 and pass.
        constexpr long long kExact = 1LL << 53;
        bool beyond = false;
        if constexpr (std::is_signed_v<std::remove_cvref_t<R>>) {
            beyond = static_cast<long long>(result) > kExact || static_cast<long long>(result) < -kExact;
        } else {
            beyond = static_cast<unsigned long long>(result) > static_cast<unsigned long long>(kExact);
        }
        if (beyond) {
            reason = "an integer result beyond what a double holds exactly";
            return failure<double>();
        }
        return static_cast<double>(result);
    } else if constexpr (IsHandle<R>::value) {
        if (result.id() == 0.0) {
            using Object = typename IsHandle<R>::Object;
            reason = Kind<Object>::limit != 0 && at_limit<Object>() ? Kind<Object>::limit_line.reason : "no room for another object";
            return failure<double>();
        }
        return result.id();
    } else {
        if constexpr (std::is_same_v<R, const char*>) {
            if (result == nullptr) return nullptr;  // the function's own null: no failure, as for its NaN
        }
        Module::Thread* t = Module::thread();
        const std::string_view text(result);
        const char* kept = t != nullptr ? Module::keep(*t, number, text.data(), text.size()) : nullptr;
        if (kept == nullptr) reason = "no memory for the thread's texts";
        return kept;
    }
}

// The export's body: the arguments converted (the first, which may be a handle, last, so that a
// call refused for another argument ends no object), the function called, its result given.
template <auto F, class... C, std::size_t... I>
CResult<decltype(F)> call(std::size_t number, std::index_sequence<I...>, C... c) noexcept {
    using Fn = decltype(F);
    using R = typename Function<Fn>::Result;
    using Out = CResult<Fn>;
    typename Function<Fn>::Parameters held{};
    const char* reason = nullptr;
    [[maybe_unused]] const std::tuple<C...> values{c...};
    bool ok = true;
    constexpr std::size_t n = sizeof...(I);
    ((ok = ok && convert(std::get<n - 1 - I>(values), std::get<n - 1 - I>(held), reason)), ...);  // right to left
    if (!ok) {
        Module::fail(reason);
        return failure<Out>();
    }
    // Copied inside the handler: the exception, and the text its what() points to, end with it.
    // Written only on a failure, not zeroed on every call.
    char caught[256];
    auto failed = [&](const char* what) {
        std::strncpy(caught, what != nullptr ? what : "", sizeof caught - 1);
        caught[sizeof caught - 1] = '\0';
        reason = caught;
    };
    DBLKIT_TYPED_TRY {
        Out out;
        if constexpr (std::is_void_v<R>) {
            F(std::get<I>(std::move(held))...);
            out = 0.0;
        } else {
            out = give<R>(F(std::get<I>(std::move(held))...), number, reason);
        }
        if (reason == nullptr) return out;
    }
    DBLKIT_TYPED_CATCH(failed)
    (void)failed;
    Module::fail(reason);
    return failure<Out>();
}

}  // namespace typed_detail
}  // namespace dblkit

// The export Name, calling `function`, which has `count` parameters; an optional documentation
// line follows. At global scope; Name must be unique in the module.
#define DBLKIT_TYPED(Name, function, count, ...)                                                              \
    static constexpr ::dblkit::typed_detail::Line dblkit_line_##Name =                                          \
        ::dblkit::typed_detail::export_line<decltype(&function), count>(#Name, "" __VA_ARGS__);                \
    static ::dblkit::typed_detail::Registration dblkit_registration_##Name{dblkit_line_##Name.text};            \
    DBLKIT_TYPED_DEFINE_##count(Name, function)

#define DBLKIT_TYPED_ARG_(function, i) ::dblkit::typed_detail::CArg<decltype(&function), i>
#define DBLKIT_TYPED_HEAD_(Name, function) \
    DBLKIT_API ::dblkit::typed_detail::CResult<decltype(&function)> DBLKIT_CALL Name
#define DBLKIT_TYPED_BODY_(Name, function, count, ...)                                                 \
    noexcept {                                                                                         \
        return ::dblkit::typed_detail::call<&function>(dblkit_registration_##Name.entry.number,        \
                                                       std::make_index_sequence<count>{} __VA_ARGS__); \
    }
#define DBLKIT_TYPED_DEFINE_0(Name, function) \
    DBLKIT_TYPED_HEAD_(Name, function)(void) DBLKIT_TYPED_BODY_(Name, function, 0)
#define DBLKIT_TYPED_DEFINE_1(Name, function) \
    DBLKIT_TYPED_HEAD_(Name, function)(DBLKIT_TYPED_ARG_(function, 0) a0) DBLKIT_TYPED_BODY_(Name, function, 1, , a0)
#define DBLKIT_TYPED_DEFINE_2(Name, function)                                                       \
    DBLKIT_TYPED_HEAD_(Name, function)(DBLKIT_TYPED_ARG_(function, 0) a0, DBLKIT_TYPED_ARG_(function, 1) a1) \
    DBLKIT_TYPED_BODY_(Name, function, 2, , a0, a1)
#define DBLKIT_TYPED_DEFINE_3(Name, function)                                                       \
    DBLKIT_TYPED_HEAD_(Name, function)(DBLKIT_TYPED_ARG_(function, 0) a0, DBLKIT_TYPED_ARG_(function, 1) a1, \
                                       DBLKIT_TYPED_ARG_(function, 2) a2)                           \
    DBLKIT_TYPED_BODY_(Name, function, 3, , a0, a1, a2)
#define DBLKIT_TYPED_DEFINE_4(Name, function)                                                       \
    DBLKIT_TYPED_HEAD_(Name, function)(DBLKIT_TYPED_ARG_(function, 0) a0, DBLKIT_TYPED_ARG_(function, 1) a1, \
                                       DBLKIT_TYPED_ARG_(function, 2) a2, DBLKIT_TYPED_ARG_(function, 3) a3) \
    DBLKIT_TYPED_BODY_(Name, function, 4, , a0, a1, a2, a3)

// Once per module, in one of its sources: the kit's two exports of a described module.
#define DBLKIT_DESCRIBED_MODULE()                                                                        \
    static ::dblkit::typed_detail::Head dblkit_description_head{                                          \
        "dblkit-description " DBLKIT_DESCRIPTION_VERSION "\nkit " DBLKIT_VERSION "\nlast-error DblkitLastError\n"}; \
    DBLKIT_API const char* DBLKIT_CALL DblkitDescribe(void) noexcept { return ::dblkit::typed_detail::Module::describe(); } \
    DBLKIT_API const char* DBLKIT_CALL DblkitLastError(void) noexcept { return ::dblkit::typed_detail::Module::last_error(); }
