# SPDX-License-Identifier: MIT
# Copyright (c) 2026 the dblkit authors
"""Binds a dblkit module that describes itself, over ctypes.

    import dblkit
    series = dblkit.load("./series.so")
    s = series.SeriesNew()            # a Handle of kind "series", not a number
    series.SeriesAdd(s, 2.5)          # 1.0
    series.SeriesFree(s)

Each export of the module's description is an attribute with its argument and result types set
from the description, never written by hand: numbers are floats, texts are str (UTF-8), handles
are Handle objects of their kind that refuse arithmetic and are accepted only by exports that
take that kind. An export that reports a failure (a NaN or a null result with the module's last
error set) raises DblkitError with the module's reason. Exports may be called from any thread.
The description's format: docs/description.md.
"""
import ctypes
import math
import os

__all__ = ["load", "Module", "Handle", "DblkitError", "DescriptionError", "READS_MAJOR"]

READS_MAJOR = 1  # the description format's major version this module reads


class DblkitError(Exception):
    """An export reported a failure; the message is the module's reason."""


class DescriptionError(Exception):
    """A module that this binding cannot bind (no description, or one it cannot read)."""


class Handle:
    """An object a module made, named by a handle of one kind. Not a number: it refuses
    arithmetic and conversion, and passes only to exports that take its kind."""

    __slots__ = ("_kind", "_value")

    def __init__(self, kind, value):
        object.__setattr__(self, "_kind", kind)
        object.__setattr__(self, "_value", value)

    def __setattr__(self, name, value):
        raise AttributeError("a Handle cannot be changed")

    @property
    def kind(self):
        return self._kind

    def __eq__(self, other):
        return isinstance(other, Handle) and (self._kind, self._value) == (other._kind, other._value)

    def __hash__(self):
        return hash((self._kind, self._value))

    def __repr__(self):
        return f"<dblkit handle of kind {self._kind}>"


class _Type:
    """One argument or result of a signature: 'd', 's', or a handle role on a kind."""

    def __init__(self, word):
        self.ends = word.startswith("~[")
        self.kind = word[2:-1] if self.ends else word[1:-1] if word.startswith("[") else None
        self.text = word == "s"

    def describe(self):
        return f"a handle of kind {self.kind}" if self.kind else "a text" if self.text else "a number"


def _parse_signature(signature):
    arguments, _, result = signature.partition(">")
    words, i = [], 0
    while i < len(arguments):
        if arguments[i] in "ds":
            words.append(arguments[i])
            i += 1
            continue
        start = i + 1 if arguments[i] == "~" else i
        close = arguments.find("]", start)
        if arguments[start:start + 1] != "[" or close < 0:
            raise DescriptionError(f"cannot read the signature {signature!r}")
        words.append(arguments[i:close + 1])
        i = close + 1
    if result not in ("d", "s") and not (result.startswith("[") and result.endswith("]")):
        raise DescriptionError(f"cannot read the signature {signature!r}")
    return [_Type(w) for w in words], _Type(result)


def parse_description(text, where="module"):
    """The description's fields: (version, kit, last_error, [(name, signature, doc)]).
    Raises DescriptionError for a major version this binding does not read."""
    lines = text.split("\n")
    first = lines[0].split(" ")
    if len(first) != 2 or first[0] != "dblkit-description":
        raise DescriptionError(f"{where}: not a dblkit description (first line {lines[0]!r})")
    version = first[1]
    major = version.split(".")[0]
    if major != str(READS_MAJOR):
        raise DescriptionError(f"{where}: description format {version}, this host reads {READS_MAJOR}.x")
    kit, last_error, exports = None, None, []
    for line in lines[1:]:
        keyword, _, rest = line.partition(" ")
        if keyword == "kit":
            kit = rest
        elif keyword == "last-error":
            last_error = rest
        elif keyword == "export":
            declared, _, doc = rest.partition(" ")
            name, _, signature = declared.partition(":")
            exports.append((name, signature, doc))
        # Other keywords come with later minor versions: skipped.
    return version, kit, last_error, exports


class _Export:
    """One export, called with the description's types."""

    def __init__(self, module, name, signature, doc):
        self._module = module
        self.__name__ = name
        self.signature = f"{name}:{signature}"
        self.__doc__ = doc or None
        self._arguments, self._result = _parse_signature(signature)
        function = getattr(module._library, name)
        function.argtypes = [ctypes.c_char_p if a.text else ctypes.c_double for a in self._arguments]
        function.restype = ctypes.c_char_p if self._result.text else ctypes.c_double
        self._function = function

    def _argument(self, declared, value, position):
        if declared.kind is not None:
            if not isinstance(value, Handle) or value.kind != declared.kind:
                raise TypeError(f"{self.__name__}: argument {position} must be {declared.describe()}, not {value!r}")
            return value._value
        if isinstance(value, Handle):
            raise TypeError(f"{self.__name__}: argument {position} must be {declared.describe()}, not {value!r}")
        if declared.text:
            if value is None:
                return None
            if not isinstance(value, str):
                raise TypeError(f"{self.__name__}: argument {position} must be a str, not {type(value).__name__}")
            if "\0" in value:  # a C text ends at its first NUL: the module would get less than given
                raise ValueError(f"{self.__name__}: argument {position} holds a NUL character, which a text cannot carry")
            return value.encode("utf-8")
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{self.__name__}: argument {position} must be a number, not {type(value).__name__}")
        return float(value)

    def __call__(self, *arguments):
        if len(arguments) != len(self._arguments):
            raise TypeError(f"{self.__name__} takes {len(self._arguments)} argument(s), {len(arguments)} given")
        raw = self._function(*(self._argument(d, v, i + 1) for i, (d, v) in enumerate(zip(self._arguments, arguments))))
        failed = raw is None if self._result.text else math.isnan(raw)
        if failed:
            reason = self._module._last_error()
            if reason:
                raise DblkitError(f"{self.__name__}: {reason}")
        if self._result.text:
            return None if raw is None else raw.decode("utf-8", "surrogateescape")
        if self._result.kind is not None:
            return Handle(self._result.kind, raw)
        return raw

    def __repr__(self):
        return f"<dblkit export {self.signature}>"


class Module:
    """A loaded module: its exports as attributes, its description's fields."""

    def __init__(self, path):
        self.path = path
        self._library = ctypes.CDLL(path)
        try:
            describe = self._library.DblkitDescribe
        except AttributeError:
            raise DescriptionError(f"{path}: the module does not describe itself (no DblkitDescribe)") from None
        describe.argtypes, describe.restype = [], ctypes.c_char_p
        self.description = (describe() or b"").decode("utf-8")
        self.version, self.kit, last_error, exports = parse_description(self.description, path)
        self._error = None
        if last_error:
            self._error = getattr(self._library, last_error)
            self._error.argtypes, self._error.restype = [], ctypes.c_char_p
        self.exports = {name: _Export(self, name, signature, doc) for name, signature, doc in exports}

    def _last_error(self):
        return (self._error() or b"").decode("utf-8", "replace") if self._error else ""

    def __getattr__(self, name):
        exports = self.__dict__.get("exports", {})
        if name in exports:
            return exports[name]
        raise AttributeError(f"{self.path} has no export {name}")

    def __dir__(self):
        return list(super().__dir__()) + list(self.exports)


def load(path):
    """Loads the module at `path` and binds every export its description lists."""
    return Module(os.fspath(path))
