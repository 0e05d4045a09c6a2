// SPDX-License-Identifier: MIT
// Copyright (c) 2026 the dblkit authors
//
// A registry of objects named by generation handles: a handle stays valid until its object is
// deleted, and never names a later object, however long the host runs. Every member may be called
// from any thread at any time; reads take no lock. pairgen keeps its pairs in one; a module of
// another type can use it the same way.
//
// A handle is an exact whole-number double (its value, not its bit pattern):
//
//   | bits of the value | content                               |
//   |-------------------|---------------------------------------|
//   | 0 .. 23           | slot index, 0 .. 2^24 - 1             |
//   | 24 .. 45          | generation, 2^8 .. 2^22 - 1           |
//
// so every handle lies in [2^32, 2^46): never 0.0, and below 10^14, so 14 significant decimal
// digits give it back. Each load of the module draws a key, and each slot starts at a generation
// hashed from its index and that key; a slot's generation steps by one (from 2^22 - 1 to 2^8)
// each time it is reused, and a slot whose generation would come back round to its start is
// retired for good rather than wrapped. So a handle never names a later object of the same load,
// and one from an earlier load names an object of this one only if its generation happens to be
// the one that object's slot has now (1 in 4,194,048, the count of generations, for a key drawn at
// random). A handle is checked by comparing its bit pattern with the live handle's, as integers,
// so the check holds under any floating-point flags (-ffast-math, x87 arithmetic).
//
// What a handle survives. A value that is not a live handle exactly names nothing when it is not
// a whole number in [2^32, 2^46) (a fraction, a negative, NaN, anything below 2^32: so a handle
// cut to a 32-bit integer, signed or not), or when it keeps the handle's slot with another
// generation (a slot has one generation at a time: so one flipped bit of the generation). A
// handle comes back whole from 14 or more significant decimal digits. Other damage lands on
// another slot, whose generation is unrelated to the handle's since starts are hashed per slot:
// it names that slot's object only with probability 1 in 4,194,048 (about 2^-22) per damaged
// value, if the slot is live. That covers rounding to single precision, to 6 or 10 significant
// digits, a flipped bit of the slot index or of the exponent, and the high 32 bits of one
// handle's double joined to the low 32 of another's (unless that gives one of the two handles
// back, which no rule can tell). Measured over 1,048,576 live pairs after churn (the test
// PairgenDamage): of about a million values rounded to single precision, to 6 or to 10 digits,
// or with halves joined, 0 or 1 named a pair in each run (0.02 to 0.23 expected); of 8.4 million
// with one bit flipped, 1 or 2 (0.5 expected; one coincidence of two slots' generations is met
// from both sides), and of 67 million (every bit of every handle), 2 to 4; none cut to 32 bits.
// With every slot starting at one generation, 75% of those rounded to single precision, 46% of
// those rounded to 10 digits and 16% of those flipped named a pair. Deliberate guessing is not
// covered: 2^22 handles made up for one live slot find its object.
//
// Objects are copied in and out (load, store, update); T must be trivially copyable, its size a
// multiple of 4 bytes; any alignment (the copies are kept as words and copied to the caller's T).
//
// T's bytes are copied as they are: padding bytes in T are copied too (with whatever they hold),
// so give T no padding if its bytes are compared or hashed.
//
// Free slots, the way a heap with per-thread caches keeps them. Each thread that creates gets a
// number, and in each registry a heap of that number: a list of free slots that only its thread
// touches (plain loads and stores, no read-modify-write), and a list where other threads' deletes
// of the slots it handed out land (one compare-and-swap each), which it takes over whole when its
// own list runs dry. So freed slots go back to the thread that uses them. A thread's own list
// holds fewer than two runs (kRun slots, 512 for a pair of doubles); past that, a run's worth goes
// as one batch to a depot that every thread takes from. A thread with no slot left takes, in
// order: what others freed to it, a batch, never-used slots of the blocks made so far, what
// others freed to any other heap, and only then adds a block; when another thread was taking a
// list of such frees as it began to look, or began one before it finished (a list, cut into
// batches, may hold all that a burst made), it looks again instead, until those batches are in
// the depot: a creation may wait for another thread's take (not when it comes from a signal
// handler that interrupted its thread inside the registry). So:
//
//   slots made <= the most objects alive at once + 2 runs per thread number + a block or two
//                 + one slot per 4,194,048 creations (each slot's retirement, above)
//
// where thread numbers are at most twice the most threads that held one at once (plus those that
// started during a sweep, below), and never more than kMaxThreads.
//
// When every slot has been made and none of those places has one, a creation takes, before it
// returns 0.0, another thread's own list: an ended thread's (its number held meanwhile, so that no
// new thread takes it), the shared heap's (if its lock is free), or a live thread's that is not
// inside its list at that moment. For that, the creator raises a flag on the heap, makes a barrier
// on every thread of the process (Linux membarrier, Windows FlushProcessWriteBuffers), then looks
// whether the owner is inside; an owner that finds the flag raised creates through the shared heap
// and deletes to its list of remote frees, so its own path stays free of fences. What a creation
// that returns 0.0 may still have missed:
//   - slots that another call is moving at that moment (from a list to a thread, or between lists),
//     and the own list of a thread that is inside a call of this registry at that moment;
//   - where the system has no such barrier (POSIX systems other than Linux; a Linux kernel older
//     than 4.14, or one that refuses membarrier), the own lists of live threads: fewer than two
//     runs each.
//
// A thread ends without notice (nothing of the module may run at its exit, which could come after
// the module is unloaded): its number, with its heaps, goes to a later thread that needs one once
// the system says the thread has ended (Linux: its id is gone; Windows: its thread object is
// signalled). A thread's first creation takes a number known to be free; if there is none, a new
// number while they are fewer than twice the threads found alive at the last sweep; and past that,
// it sweeps: it asks the system about every number's thread, and the numbers of those that ended
// become free. So a sweep comes at most once per (threads found alive) new threads, and a thread's
// first creation costs the same however many threads hold numbers (a few microseconds with 4000 of
// them), but for the one thread in thousands that sweeps. Once kMaxThreads are handed out, each new
// thread without a free number sweeps. Until its number is taken back, an ended thread's heaps hold
// fewer than two runs each, and what others free to it can be taken by any thread (its own list
// too, once every slot is made: above). Where the system cannot say (POSIX systems other than
// Linux), an ended thread's number is taken back only by a later thread that the system gives the
// same pthread_t: past kMaxThreads threads, creations go through the shared heap, and each ended
// thread's own lists keep their fewer than two runs.
//
// Signal handlers. A call from a signal handler that interrupted its own thread inside the
// registry never waits for what that thread holds there: a create that finds the module's thread
// key being made, or its thread's own list being changed, goes through the shared heap; one that
// needs a lock its thread holds (the block lock, the shared heap's) returns 0.0. What can still
// wait for ever, when the handler interrupted on its thread:
//   - a store, update or remove of an object: a write of that same object (it waits for it);
//   - a create that allocates (the module's first: its thread key and fork handler; a thread's
//     first: its number, kept by the C library, and its heap; the first through the shared heap;
//     one per kBlockSlots slots made: a block): the C library's allocator or fork(), whose lock
//     the interrupted call holds.
// Every other create takes a slot from the lists and allocates nothing; a load never waits.
//
// Declare a registry at namespace scope. It is never destroyed (its destructor is trivial): when
// the module unloads or the process exits, its blocks are released and it names nothing from then
// on, so an export that a host calls later, from a static destructor of its own on the same
// thread, finds nothing.
//
// Precondition: no call may overlap the module's unload or the process's exit. On Linux (and
// every ELF system), exit() destroys static objects while other threads keep running: a call
// from one of them then may read freed memory. On Windows, ExitProcess ends every other thread
// before a DLL's static objects are destroyed, so exit is safe there; FreeLibrary is not.
//
// The registry's classes have hidden visibility (on ELF targets), so that a module built with
// plain flags keeps its own registries and its own releaser, and still unloads: a symbol of
// default visibility from the header would be shared with other modules, and a GNU "unique" one
// would keep the module loaded.
#pragma once

// The parts, one job each: common/registry/README.md says how the calls travel through them.
#include "registry/registry.h"
#include "registry/handle.h"
#include "registry/thread_numbers.h"
#include "registry/access.h"
#include "registry/free_lists.h"
#include "registry/taking.h"
#include "registry/blocks.h"
#include "registry/test_points.h"
