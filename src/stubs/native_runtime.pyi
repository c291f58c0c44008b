"""The home of NativeFault, the exception kovalin's native code raises for an internal failure."""

__all__ = ["NativeFault"]

class NativeFault(BaseException):
    """Raised when native code called from Python fails internally."""
