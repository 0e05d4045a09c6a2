/* SPDX-License-Identifier: MIT
 * Copyright (c) 2026 the dblkit authors
 *
 * dblkit.h: the export convention of dblkit modules, for the hosts that call them and the modules
 * that define them. Plain C (C99) and C++.
 *
 * Every export takes and returns only double and const char*, has C linkage, an undecorated name
 * and the platform's C calling convention (the caller removes the arguments). A host loads a
 * module by path (dlopen, LoadLibrary) and looks each export up by name; the function-pointer
 * types below are what it casts the addresses to.
 *
 * The header declares no function: it claims only names that start with dblkit_ or DBLKIT_, so a
 * host or a module may have functions of its own called Sum or Multiply. A module that defines
 * the kit's exports declares their prototypes first, so a definition that differs does not
 * compile:
 *
 *     DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
 */
#ifndef DBLKIT_H
#define DBLKIT_H

#define DBLKIT_VERSION_MAJOR 0
#define DBLKIT_VERSION_MINOR 3
#define DBLKIT_VERSION_PATCH 0
/* "0.3.0", made from the three numbers above. */
#define DBLKIT_STRINGIFY_(x) #x
#define DBLKIT_STRINGIFY(x) DBLKIT_STRINGIFY_(x)
#define DBLKIT_VERSION                                                           \
    DBLKIT_STRINGIFY(DBLKIT_VERSION_MAJOR) "." DBLKIT_STRINGIFY(DBLKIT_VERSION_MINOR) "." \
        DBLKIT_STRINGIFY(DBLKIT_VERSION_PATCH)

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

/* The kit's exports in a module that describes itself (dblkit/typed.h, DBLKIT_C_DESCRIPTION; the
 * format is in docs/description.md): its description, and the calling thread's last failure. */
#define DBLKIT_DESCRIPTION_EXPORTS(X)                                               \
    X(const char*, DblkitDescribe, (void), ">s")                                    \
    X(const char*, DblkitLastError, (void), ">s")

/* The description's format (docs/description.md): "major.minor". */
#define DBLKIT_DESCRIPTION_VERSION "1.1"

/* A C module describes itself with a list of its exports, X(name, signature, documentation), the
 * signature as --sig reads it (roles included), and one line at file scope:
 *
 *     #define SERIES_EXPORTS(X) X(SeriesNew, ">[series]", "Makes an empty series.") ...
 *     DBLKIT_C_DESCRIPTION(SERIES_EXPORTS)
 *
 * which defines DblkitDescribe, its text made by the compiler. */
#define DBLKIT_C_EXPORT_LINE(name, signature, documentation) "export " #name ":" signature " " documentation "\n"
#define DBLKIT_C_DESCRIPTION(LIST)                                                          \
    DBLKIT_API const char* DBLKIT_CALL DblkitDescribe(void);                                \
    DBLKIT_API const char* DBLKIT_CALL DblkitDescribe(void) {                               \
        return "dblkit-description " DBLKIT_DESCRIPTION_VERSION "\nkit " DBLKIT_VERSION "\n" \
            LIST(DBLKIT_C_EXPORT_LINE);                                                      \
    }

/* A pointer type for each export, what a host casts a looked-up address to:
 * dblkit_InitializeClass_fn and so on. */
#define DBLKIT_POINTER_TYPE(result, name, parameters, signature) \
    typedef result(DBLKIT_CALL* dblkit_##name##_fn) parameters;
DBLKIT_NUMTEXT_EXPORTS(DBLKIT_POINTER_TYPE)
DBLKIT_PAIR_EXPORTS(DBLKIT_POINTER_TYPE)
DBLKIT_DESCRIPTION_EXPORTS(DBLKIT_POINTER_TYPE)
#undef DBLKIT_POINTER_TYPE

/* The prototypes, for a module that defines one of the lists above: DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)
 * at file scope, before the definitions. */
#define DBLKIT_DECLARE(result, name, parameters, signature) DBLKIT_API result DBLKIT_CALL name parameters;

#endif /* DBLKIT_H */
