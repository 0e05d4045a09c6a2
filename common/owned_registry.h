// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// A registry of objects that own resources (a library's connection, a compiled pattern, a
// compressor's state), named by the handles of a GenerationRegistry, with its promises: a handle
// stays valid until its object is deleted and never names a later object. Every member may be
// called from any thread at any time.
//
//   OwnedRegistry<Connection> connections;            // at namespace scope, like the registry
//   double h = connections.create(path);              // Connection(path); 0.0 if it cannot be made
//   if (auto c = connections.use(h)) c->query(...);   // the object stays alive while `c` lives
//   connections.remove(h);                            // ends the handle; destroys when unused
//
// OwnedRegistry<Connection> connections{16} keeps at most 16 alive at once: create() fails past
// that, so a host that leaks handles cannot make the module hold more resources than it states.
//
// An export reaches the object through a Use, a guard that keeps it alive. remove() ends the
// handle at once (every use that starts after it fails) and the object is destroyed, with its
// destructor, when the last use of it ends, on the thread that ends it. When the module unloads
// or the process exits, every object the host left is destroyed, once no call can overlap (the
// registry's precondition). The guard orders nothing between uses: an object that uses on several
// threads change at once keeps its own lock or atomics.
//
// Each object has a control block that counts its uses. Control blocks are never returned to the
// heap until unload: a freed one is reused, with its generation stepped, so a use that read a
// block's number from a handle just before the object was deleted counts on a block that still
// exists, sees the generation moved on or the end marked, and fails. The handle's value is the
// block's number and generation, kept in a GenerationRegistry. A block whose generation would
// wrap is retired. So:
//
//   memory <= the GenerationRegistry's bound + the objects alive or in use
//             + a control block each (24 bytes on 64-bit), made in chunks of 1024
//
// A control block's state, one atomic word:
//
//   | bits   | content                                                      |
//   |--------|--------------------------------------------------------------|
//   | 0..30  | uses under way                                               |
//   | 31     | ended: the handle was removed (or the block is free)         |
//   | 32..63 | generation of the object, 1 .. 2^32 - 1; 0: never used       |
//
// T's destructor must not throw. At unload it runs as the module's static objects are destroyed:
// it must not use the module's static objects that have destructors of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "generation_registry.h"

// What every OwnedRegistry of a module shares: destroying their objects at unload.
class DBLKIT_REGISTRY_HIDDEN OwnedRegistryBase {
protected:
    constexpr OwnedRegistryBase() = default;

    // Called once per registry, at its first chunk: its objects are destroyed at unload.
    void enrol(void (*release)(OwnedRegistryBase&)) noexcept {
        release_ = release;
        OwnedRegistryBase* first = releaser_.first.load(std::memory_order_relaxed);
        do {
            next_ = first;
        } while (!releaser_.first.compare_exchange_weak(first, this, std::memory_order_release,
                                                        std::memory_order_relaxed));
    }

private:
    struct Releaser {
        std::atomic<OwnedRegistryBase*> first{nullptr};
        ~Releaser() {
            for (OwnedRegistryBase* r = first.load(std::memory_order_acquire); r != nullptr; r = r->next_) r->release_(*r);
        }
    };
    // One per module, made as the module is loaded (not a function's static: see the registry's).
    static Releaser releaser_;

    void (*release_)(OwnedRegistryBase&) = nullptr;  // written before the enrolling release
    OwnedRegistryBase* next_ = nullptr;
};

inline OwnedRegistryBase::Releaser OwnedRegistryBase::releaser_;

template <class T>
class DBLKIT_REGISTRY_HIDDEN OwnedRegistry : OwnedRegistryBase {
    static_assert(std::is_nothrow_destructible_v<T>, "OwnedRegistry<T>: T's destructor must not throw");

    struct Control {
        std::atomic<std::uint64_t> state{0};
        T* object = nullptr;          // set by its creator, cleared by its destroyer (see use())
        std::uint32_t index = 0;      // its own number, written once before it is first handed out
        std::atomic<std::uint32_t> next{0};  // the next free block + 1, while on the free list
    };
    static constexpr std::uint64_t kUses = 0x7fffffffu, kEnded = std::uint64_t{1} << 31;
    static constexpr unsigned kGenerationShift = 32;
    static constexpr std::uint32_t kLastGeneration = 0xffffffffu;
    static constexpr unsigned kChunkBits = 10;
    static constexpr std::uint32_t kChunk = std::uint32_t{1} << kChunkBits;
    static constexpr std::uint32_t kMaxControls = std::uint32_t{1} << 24;  // as many as the handles' slots
    struct Chunk {
        Control controls[kChunk];
    };
    // A handle's value: its control block's number + 1 (0: a handle issued but not yet filled) and
    // its object's generation.
    struct Ref {
        std::uint32_t control;
        std::uint32_t generation;
    };

public:
    // A use of an object: keeps it alive while it lives; empty if the handle named nothing.
    class Use {
    public:
        Use() = default;
        Use(Use&& other) noexcept
            : owner_(other.owner_), control_(std::exchange(other.control_, nullptr)), object_(std::exchange(other.object_, nullptr)) {}
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Use& operator=(Use&& other) noexcept {
            if (this != &other) {
                if (control_ != nullptr) owner_->end(*control_);
                owner_ = other.owner_;
                control_ = std::exchange(other.control_, nullptr);
                object_ = std::exchange(other.object_, nullptr);
            }
            return *this;
        }
        ~Use() {
            if (control_ != nullptr) owner_->end(*control_);
        }
        explicit operator bool() const noexcept { return object_ != nullptr; }
        T* get() const noexcept { return object_; }
        T* operator->() const noexcept { return object_; }
        T& operator*() const noexcept { return *object_; }

    private:
        friend class OwnedRegistry;
        Use(OwnedRegistry* owner, Control* control, T* object) noexcept : owner_(owner), control_(control), object_(object) {}
        OwnedRegistry* owner_ = nullptr;
        Control* control_ = nullptr;
        T* object_ = nullptr;
    };

    constexpr OwnedRegistry() = default;
    // At most `limit` objects alive at once (0: no limit): making one more fails, as when memory
    // runs out. An object counts until it is destroyed: a removed one that a use still holds, too.
    constexpr explicit OwnedRegistry(std::uint32_t limit) noexcept : limit_(limit) {}
    OwnedRegistry(const OwnedRegistry&) = delete;
    OwnedRegistry& operator=(const OwnedRegistry&) = delete;

    // A new T(args...) and its handle; 0.0 (nothing kept) if T's constructor throws, memory runs
    // out, every handle is taken, or the module's objects were released.
    template <class... A>
    double create(A&&... args) noexcept {
        return adopt(make(std::forward<A>(args)...));
    }

    // Takes an object made with `new` and gives it a handle; 0.0 if it cannot (the object is then
    // deleted) or `object` is null.
    double adopt(T* object) noexcept {
        if (object == nullptr) return 0.0;
        // Relaxed: a count, which orders nothing else.
        if (limit_ != 0 && alive_.fetch_add(1, std::memory_order_relaxed) >= limit_) {
            alive_.fetch_sub(1, std::memory_order_relaxed);
            delete object;
            return 0.0;
        }
        Control* control = take_control();
        const double handle = control != nullptr ? handles_.create() : 0.0;
        if (handle == 0.0) {
            if (control != nullptr) push_free(*control);
            delete object;
            if (limit_ != 0) alive_.fetch_sub(1, std::memory_order_relaxed);
            return 0.0;
        }
        // A free block is ended, so no use counts on it; relaxed, both: whoever reads the handle's
        // value (the registry's acquiring load) sees them, as the store below publishes it.
        const std::uint32_t generation =
            static_cast<std::uint32_t>(control->state.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
        control->object = object;
        control->state.store(std::uint64_t{generation} << kGenerationShift, std::memory_order_relaxed);
        handles_.store(handle, Ref{control->index + 1, generation});
        return handle;
    }

    // The object a handle names, kept alive until the Use ends; an empty Use if it names none.
    // Lock-free: it tries again only when another use of the same object began or ended meanwhile.
    Use use(double handle) noexcept {
        Ref ref{};
        if (!handles_.load(handle, ref) || ref.control == 0) return {};
        Control* control = control_at(ref.control - 1);
        if (control == nullptr) return {};
        const std::uint64_t live = std::uint64_t{ref.generation} << kGenerationShift;
        std::uint64_t state = control->state.load(std::memory_order_relaxed);
        do {
            if ((state & ~kUses) != live || (state & kUses) == kUses) return {};  // ended, reused, or full
            // Relaxed: the object and its pointer were published with the handle's value (the
            // registry's acquiring load above). They change only once the count is back at zero and
            // ended: by a thread that acquired this use's end (end()'s release), so the read below
            // happens before that change.
        } while (!control->state.compare_exchange_weak(state, state + 1, std::memory_order_relaxed));
        return Use(this, control, control->object);
    }

    std::uint32_t limit() const noexcept { return limit_; }
    // With a limit: whether as many objects as it allows are alive (a moment's view).
    bool full() const noexcept { return limit_ != 0 && alive_.load(std::memory_order_relaxed) >= limit_; }

    // Ends the handle: every use that starts after this fails. The object is destroyed now if no
    // use holds it, else when the last one ends. False if the handle named nothing.
    bool remove(double handle) noexcept {
        Ref ref{};
        // Of two removes of one handle, the registry's lets one through.
        if (!handles_.load(handle, ref) || ref.control == 0 || !handles_.remove(handle)) return false;
        Control* control = control_at(ref.control - 1);
        if (control == nullptr) return true;
        // Acquire: the uses that ended before (their end()'s release), if the object is destroyed
        // here. Release: for the thread whose end() then destroys it.
        const std::uint64_t before = control->state.fetch_or(kEnded, std::memory_order_acq_rel);
        if ((before & kUses) == 0) destroy(*control);
        return true;
    }

private:
    template <class... A>
    static T* make(A&&... args) noexcept {
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
        try {
            return new T(std::forward<A>(args)...);
        } catch (...) {
            return nullptr;
        }
#else
        return new (std::nothrow) T(std::forward<A>(args)...);
#endif
    }

    void end(Control& control) noexcept {
        // Release: this use's reads and writes of the object, before whoever destroys it. Acquire:
        // the other uses' ends and the remove (each a release), if this end destroys it. Every
        // change of the state is a read-modify-write, so each continues the release sequences
        // before it.
        const std::uint64_t before = control.state.fetch_sub(1, std::memory_order_acq_rel);
        if ((before & (kEnded | kUses)) == (kEnded | 1)) [[unlikely]] destroy(control);
    }

    // The object's last use ended and its handle is gone: no other thread can reach it.
    DBLKIT_REGISTRY_RARE void destroy(Control& control) noexcept {
        T* object = control.object;
        control.object = nullptr;
        delete object;
        if (limit_ != 0) alive_.fetch_sub(1, std::memory_order_relaxed);
        // Retired if its generation would wrap: a stale use never sees a generation come back.
        if ((control.state.load(std::memory_order_relaxed) >> kGenerationShift) != kLastGeneration) push_free(control);
    }

    // A free block (ended, no use), else a never-used one; null if none can be made.
    Control* take_control() noexcept {
        // Acquire, on the load and the exchange: the block's link and state, which its push released.
        std::uint64_t head = free_.load(std::memory_order_acquire);
        while ((head & 0xffffffffu) != 0) {
            Control* top = control_at(static_cast<std::uint32_t>(head) - 1);
            if (top == nullptr) return nullptr;  // released
            // If the block was taken meanwhile this may be anything: the exchange then fails, as the
            // head's count of changes (its high half) moved on.
            const std::uint32_t next = top->next.load(std::memory_order_relaxed);
            if (free_.compare_exchange_weak(head, ((head >> 32) + 1) << 32 | next, std::memory_order_acquire,
                                            std::memory_order_acquire)) {
                return top;
            }
        }
        std::uint32_t n = fresh_.load(std::memory_order_relaxed);
        for (;;) {
            if (n >= kMaxControls) return nullptr;
            Chunk* chunk = chunk_for(n >> kChunkBits);
            if (chunk == nullptr) return nullptr;
            // Relaxed: fresh_ only hands out numbers; the chunk is found through chunks_ (acquire).
            if (fresh_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
                Control& control = chunk->controls[n & (kChunk - 1)];
                control.index = n;
                control.state.store(kEnded, std::memory_order_relaxed);  // free until its first object
                return &control;
            }
        }
    }

    void push_free(Control& control) noexcept {
        std::uint64_t head = free_.load(std::memory_order_relaxed);
        do {
            control.next.store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
            // Release: the link, the state and the cleared object, for the thread that takes it
            // (take_control()'s acquire).
        } while (!free_.compare_exchange_weak(head, ((head >> 32) + 1) << 32 | (control.index + 1),
                                              std::memory_order_release, std::memory_order_relaxed));
    }

    // Block n; null once the module's objects were released.
    Control* control_at(std::uint32_t n) const noexcept {
        // Acquire: the chunk's zeroed blocks, which its maker released.
        Chunk* chunk = chunks_[n >> kChunkBits].load(std::memory_order_acquire);
        return chunk != nullptr ? &chunk->controls[n & (kChunk - 1)] : nullptr;
    }

    // Chunk c, made if missing; null if memory runs out or the objects were released.
    Chunk* chunk_for(std::uint32_t c) noexcept {
        Chunk* chunk = chunks_[c].load(std::memory_order_acquire);
        if (chunk != nullptr || released_.load(std::memory_order_relaxed)) return chunk;
        Chunk* made = new (std::nothrow) Chunk;
        if (made == nullptr) return nullptr;
        // Release: the zeroed blocks, for control_at(); acquire: another maker's, if it came first.
        if (!chunks_[c].compare_exchange_strong(chunk, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
            delete made;
            return chunk;
        }
        if (!enrolled_.exchange(true, std::memory_order_relaxed)) enrol(&release);
        return made;
    }

    // At unload: destroys every object left (no use can be under way), then frees the blocks; the
    // registry names nothing from then on, and makes nothing.
    static void release(OwnedRegistryBase& base) {
        auto& self = static_cast<OwnedRegistry&>(base);
        self.released_.store(true, std::memory_order_relaxed);
        const std::uint32_t made = self.fresh_.load(std::memory_order_relaxed);
        for (std::uint32_t c = 0; c <= made >> kChunkBits && c < kMaxControls / kChunk; ++c) {
            Chunk* chunk = self.chunks_[c].exchange(nullptr, std::memory_order_relaxed);
            if (chunk == nullptr) continue;
            for (Control& control : chunk->controls) delete control.object;
            delete chunk;
        }
        self.free_.store(0, std::memory_order_relaxed);
        self.fresh_.store(kMaxControls, std::memory_order_relaxed);
    }

    GenerationRegistry<Ref> handles_;
    std::atomic<Chunk*> chunks_[kMaxControls / kChunk] = {};
    std::atomic<bool> released_{false};
    std::atomic<bool> enrolled_{false};
    std::uint32_t limit_ = 0;
    std::atomic<std::uint32_t> alive_{0};  // objects not yet destroyed, counted where there is a limit
    alignas(64) std::atomic<std::uint64_t> free_{0};  // free blocks: count of changes, top + 1
    alignas(64) std::atomic<std::uint32_t> fresh_{0};  // blocks handed out so far
};
