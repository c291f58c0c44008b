"""The home of ``NativeFault``, the exception that kovalin's native code raises
for an internal failure (its class is named ``native_runtime.NativeFault``).

Importing this module makes the class importable by name, so that a fault
pickles and unpickles (process pools, Dask) also in a process that has not
imported kovalin yet.
"""

import _kovalin  # creates the class


def _native_fault() -> type[BaseException]:
    for cls in BaseException.__subclasses__():
        if cls.__module__ == "native_runtime" and cls.__qualname__ == "NativeFault":
            return cls
    raise ImportError("_kovalin did not create native_runtime.NativeFault")


NativeFault = _native_fault()

__all__ = ["NativeFault"]

del _kovalin, _native_fault
