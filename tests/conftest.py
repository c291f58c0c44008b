"""The fixtures every test directory shares; the helpers are in support.py."""

import pytest

from support import native_fault


@pytest.fixture(scope="session")
def NativeFault():
    return native_fault()
