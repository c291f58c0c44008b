"""kovalin's worker pool as a threadpoolctl library, so that
``threadpool_info()`` lists it and ``threadpool_limits()`` caps it, as joblib
and scikit-learn do for BLAS and OpenMP pools."""

from threadpoolctl import LibController, register

from kovalin import _api


class KovalinController(LibController):
    user_api = "kovalin"
    internal_api = "kovalin"
    filename_prefixes = ("libkovalin_runtime",)  # the library that holds the pool

    def get_num_threads(self) -> int:
        return _api.get_num_threads()

    def set_num_threads(self, num_threads: int) -> None:
        _api.set_num_threads(num_threads)

    def get_version(self) -> str:
        from kovalin import __version__

        return __version__


register(KovalinController)
