#!/usr/bin/env python3
"""A foreign host: Python's ctypes walks every dblkit module, as a host written in any language
that can load a shared library would. Usage: walk.py MODULE_DIR (the folder of numtext.so etc.)
Prints one line per check; exits 1 if any result is wrong."""
import ctypes
import os
import sys
import threading

SUFFIX = ".dll" if os.name == "nt" else ".so"
failures = 0


def check(what, got, expected):
    global failures
    ok = got == expected
    failures += not ok
    print(f"{'ok' if ok else 'WRONG'}: {what}: {got!r}" + ("" if ok else f", expected {expected!r}"))


def load(folder, name):
    module = ctypes.CDLL(os.path.join(folder, name + SUFFIX))
    d = ctypes.c_double
    if name == "numtext":
        module.SampleFunctionNumbers.argtypes, module.SampleFunctionNumbers.restype = [d, d], d
        module.SampleFunctionCharArrays.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        module.SampleFunctionCharArrays.restype = ctypes.c_void_p  # the module's own pointer
        return module
    for export, arguments in (("InitializeClass", []), ("DeleteClass", [d]), ("SetValues", [d, d, d]),
                              ("Multiply", [d]), ("Sum", [d])):
        getattr(module, export).argtypes, getattr(module, export).restype = arguments, d
    return module


def typical_road(name, pairs):
    h = pairs.InitializeClass()
    check(f"{name}: SetValues(h, 3, 4)", pairs.SetValues(h, 3.0, 4.0), 0.0)
    check(f"{name}: Multiply(h)", pairs.Multiply(h), 12.0)
    check(f"{name}: Sum(h)", pairs.Sum(h), 7.0)
    check(f"{name}: DeleteClass(h)", pairs.DeleteClass(h), 0.0)


def main(folder):
    numtext = load(folder, "numtext")
    check("numtext: SampleFunctionNumbers(3, 4)", numtext.SampleFunctionNumbers(3.0, 4.0), 12.0)
    text = numtext.SampleFunctionCharArrays(b"Hello, ", b"world")
    check("numtext: SampleFunctionCharArrays", ctypes.string_at(text), b"Hello, world")
    # An argument that points into the previous result, which the call replaces.
    text = numtext.SampleFunctionCharArrays(text + 7, b"!")
    check("numtext: from the previous result", ctypes.string_at(text), b"world!")

    for name in ("pairslots", "pairaddr", "pairbits", "pairgen"):
        typical_road(name, load(folder, name))

    pairslots = load(folder, "pairslots")
    ids = [pairslots.InitializeClass() for _ in range(3)]
    pairslots.DeleteClass(ids[0])
    pairslots.DeleteClass(ids[2])
    check("pairslots: freed ids come back last freed first",
          [pairslots.InitializeClass() for _ in range(3)], [2.0, 0.0, 3.0])

    pairgen = load(folder, "pairgen")
    old = pairgen.InitializeClass()
    pairgen.DeleteClass(old)
    new = pairgen.InitializeClass()
    pairgen.SetValues(old, 5.0, 6.0)
    check("pairgen: the new pair has another handle", new != old, True)
    check("pairgen: a stale handle names nothing", (pairgen.Sum(old), pairgen.Sum(new)), (0.0, 0.0))
    pairgen.DeleteClass(new)

    threads_walk(pairgen)
    return 1 if failures else 0


def threads_walk(pairgen, threads=8, cycles=20000):
    """The typical road from 8 threads at once: ctypes releases the interpreter lock during each
    call, so the calls truly overlap. Each pair h is given (h + k, k) with the thread's own k, so a
    handle issued twice or a write that reached another pair shows as a wrong product or sum."""
    wrong = [0] * threads

    def walk(t):
        k = float(2 ** (t + 1))
        for _ in range(cycles):
            h = pairgen.InitializeClass()
            pairgen.SetValues(h, h + k, k)
            if pairgen.Multiply(h) != (h + k) * k or pairgen.Sum(h) != h + 2 * k:
                wrong[t] += 1
            pairgen.DeleteClass(h)
            if pairgen.Sum(h) != 0.0:  # deleted: names nothing, for every thread
                wrong[t] += 1

    workers = [threading.Thread(target=walk, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    check(f"pairgen: {threads} threads x {cycles} cycles, wrong results", sum(wrong), 0)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: walk.py MODULE_DIR (the folder of numtext.so etc.)")
    sys.exit(main(sys.argv[1]))
