#!/usr/bin/env python3
"""The Python binding (bindings/python/dblkit.py) on a described module, as a host uses it.
Usage: python_test.py TYPED_MODULE UNDESCRIBED_MODULE [STORE_MODULE]. Exits 1 if a case fails."""
import math
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))
import dblkit  # noqa: E402

failures = 0


def check(what, ok, detail=""):
    global failures
    failures += not ok
    print(f"{'ok' if ok else 'FAILED'}: {what}" + ("" if ok else f": {detail}"))


def raises(kind, call, needle=""):
    try:
        call()
    except kind as e:
        return needle in str(e)
    return False


m = dblkit.load(sys.argv[1])

# Every export is bound from the description, with its types: numbers, texts, handles.
check("numbers", m.TypedTwice(3) == 6.0 and m.TypedBoth(1, 0) == 0.0 and m.TypedInt(-7) == -7.0)
check("texts in and out, UTF-8", m.TypedGreet("wörld") == "hello, wörld" and m.TypedUpper("ab") == "AB")
check("a result that is a view of its argument", m.TypedFirstWord("one two") == "one")
check("a null text passes where the export takes const char*", m.TypedLength(None) == -1.0)
check("a text holding a NUL is refused, naming the argument", raises(ValueError, lambda: m.TypedLength("a\0b"), "argument 1 holds a NUL"))
check("a null text the function returns itself is None", m.TypedLiteral(1) is None and m.TypedLiteral(0) == "zero")
check("the documentation line", m.TypedTwice.__doc__ == "Twice x." and m.TypedBoth.__doc__ is None)
check("void gives 0", m.TypedNothing(1.0) == 0.0)

# Failures raise with the module's reason; a failure value the function returns itself does not.
check("an exception in the module raises DblkitError", raises(dblkit.DblkitError, lambda: m.TypedFails(1.0), "asked to fail"))
check("a fraction where an int is taken", raises(dblkit.DblkitError, lambda: m.TypedInt(0.5)))
check("NaN returned as a value is not a failure", math.isnan(m.TypedTwice(float("nan"))))
check("the last error is forgotten once read", m.TypedTwice(2) == 4.0)

# Handles: of their kind only, not numbers, ended by the export that ends them.
c = m.CounterNew()
check("a made handle is a Handle of its kind", isinstance(c, dblkit.Handle) and c.kind == "counter")
check("a handle refuses arithmetic", raises(TypeError, lambda: c + 1) and raises(TypeError, lambda: float(c)))
check("a number is refused where a handle is taken", raises(TypeError, lambda: m.CounterAdd(1.0, 2.0), "kind counter"))
check("a handle is refused where a number is taken", raises(TypeError, lambda: m.TypedTwice(c)))
check("the object's exports", m.CounterAdd(c, 2.0) == 1.0 and m.CounterAdd(c, 3.0) == 2.0)
check("the end gives its last value", m.CounterFree(c) == 2.0)
check("an ended handle names nothing", raises(dblkit.DblkitError, lambda: m.CounterAdd(c, 1.0), "names no object"))

# Argument counts and types are the description's, never a host's guess.
check("a missing argument", raises(TypeError, lambda: m.TypedBoth(1.0), "takes 2"))
check("a text where a number is taken", raises(TypeError, lambda: m.TypedTwice("3")))
check("a number where a text is taken", raises(TypeError, lambda: m.TypedGreet(3)))
check("no such export", raises(AttributeError, lambda: m.NoSuchExport, "no export NoSuchExport"))

# Versions: a major version this binding does not read is refused, naming both.
check("a later minor version is read", dblkit.parse_description("dblkit-description 1.7\nfuture x\n")[0] == "1.7")
check("another major version is refused",
      raises(dblkit.DescriptionError, lambda: dblkit.parse_description("dblkit-description 2.0\n", "m.so"),
             "m.so: description format 2.0, this host reads 1.x"))
check("a module without a description is refused",
      raises(dblkit.DescriptionError, lambda: dblkit.load(sys.argv[2]), "does not describe itself"))

# 8 threads at once: each thread's text results are its own, and each thread's failures its own.
wrong = []


def worker(n):
    own = m.CounterNew()
    for i in range(2000):
        name = f"thread {n} call {i}"
        if m.TypedGreet(name) != "hello, " + name:
            wrong.append(name)
        if m.CounterAdd(own, 1.0) != i + 1:
            wrong.append(f"{name}: count")
        if n % 2 and not raises(dblkit.DblkitError, lambda: m.TypedFails(1.0), "asked to fail"):
            wrong.append(f"{name}: failure")
        elif not n % 2 and m.TypedTwice(i) != 2 * i:
            wrong.append(f"{name}: twice")
    m.CounterFree(own)


threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
check("8 threads: every result and failure their own", not wrong, wrong[:3])

# examples/store, where it is built: every export, two kinds, from 4 threads, each on a store of
# its own, one query of which outlives its store's handle.
if len(sys.argv) > 3:
    store = dblkit.load(sys.argv[3])

    def store_worker(n):
        s = store.StoreOpen()
        for i in range(50):
            store.StorePut(s, f"{n}-{i:02}", f"note {i} of {n}")
        if store.StoreCount(s) != 50 or store.StoreGet(s, f"{n}-07") != f"note 7 of {n}" or store.StoreGet(s, "none") != "":
            wrong.append(f"store of thread {n}")
        q = store.QueryOpen(s)
        if not raises(TypeError, lambda: store.StoreGet(q, "a")):
            wrong.append(f"a query passed as a store, thread {n}")
        store.StoreClose(s)
        store.QueryFrom(q, f"{n}-48")
        rows = [store.QueryNext(q), store.QueryNext(q), store.QueryNext(q)]
        if store.QueryStart(q) != f"{n}-48" or rows != [f"{n}-48=note 48 of {n}", f"{n}-49=note 49 of {n}", ""]:
            wrong.append(f"query of thread {n}: {rows}")
        store.QueryClose(q)
        if not raises(dblkit.DblkitError, lambda: store.QueryNext(q), "names no object"):
            wrong.append(f"an ended query, thread {n}")

    wrong.clear()
    threads = [threading.Thread(target=store_worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("examples/store: every export from 4 threads", not wrong, wrong[:3])
    held = [store.StoreOpen() for _ in range(16)]
    check("the 17th live store raises the limit's reason",
          raises(dblkit.DblkitError, store.StoreOpen, "the limit of 16 live store objects"))
    for s in held:
        store.StoreClose(s)

print(f"python binding: {failures} failed")
sys.exit(1 if failures else 0)
