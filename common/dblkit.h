/* dblkit.h: the exports of the dblkit modules, for the hosts that call them and the modules that
 * define them. Plain C (C99) and C++.
 *
 * Every export takes and returns only double and const char*, has C linkage, an undecorated name
 * and the platform's C calling convention (the caller removes the arguments). A host loads a
 * module by path (dlopen, LoadLibrary) and looks each export up by name; the function-pointer
 * types below are what it casts the addresses to. A module includes this header, so a definition
 * that differs from its prototype does not compile.
 */
#ifndef DBLKIT_H
#define DBLKIT_H

#define DBLKIT_VERSION_MAJOR 0
#define DBLKIT_VERSION_MINOR 2
#define DBLKIT_VERSION_PATCH 0
#define DBLKIT_VERSION "0.2.0"

/* How an export is declared. Override DBLKIT_EXPORT or DBLKIT_CALL before including this header
 * to build the modules some other way (for example into a static library). */
#ifndef DBLKIT_EXPORT
#if defined(_WIN32)
#define DBLKIT_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define DBLKIT_EXPORT __attribute__((visibility("default")))
#else
#define DBLKIT_EXPORT
#endif
#endif

#ifndef DBLKIT_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define DBLKIT_CALL __cdecl /* 32-bit Windows has several conventions: name the C one */
#else
#define DBLKIT_CALL
#endif
#endif

#ifdef __cplusplus
#define DBLKIT_API extern "C" DBLKIT_EXPORT
#else
#define DBLKIT_API DBLKIT_EXPORT
#endif

/* The exports, each written once, here. X(result, name, parameters, signature): the signature
 * is the argument kinds and the result kind, d for double and s for const char*, as modhost's
 * --sig reads them. The build's version scripts, .def files and export-table tests, the hosts'
 * bindings and modhost's known exports all come from these two lists. */
#define DBLKIT_NUMTEXT_EXPORTS(X)                                                   \
    X(double, SampleFunctionNumbers, (double a, double b), "dd>d")                  \
    X(const char*, SampleFunctionCharArrays, (const char* a, const char* b), "ss>s")

/* The same five in every pair module: pairslots, pairaddr, pairbits, pairgen. */
#define DBLKIT_PAIR_EXPORTS(X)                                                      \
    X(double, InitializeClass, (void), ">d")                                        \
    X(double, DeleteClass, (double handle), "d>d")                                  \
    X(double, SetValues, (double handle, double a, double b), "ddd>d")              \
    X(double, Multiply, (double handle), "d>d")                                     \
    X(double, Sum, (double handle), "d>d")

/* The prototypes, and a pointer type for each: dblkit_InitializeClass_fn and so on. */
#define DBLKIT_PROTOTYPE(result, name, parameters, signature) \
    DBLKIT_API result DBLKIT_CALL name parameters;             \
    typedef result(DBLKIT_CALL* dblkit_##name##_fn) parameters;
DBLKIT_NUMTEXT_EXPORTS(DBLKIT_PROTOTYPE)
DBLKIT_PAIR_EXPORTS(DBLKIT_PROTOTYPE)
#undef DBLKIT_PROTOTYPE

#endif /* DBLKIT_H */
