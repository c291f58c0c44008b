"""The search's fixtures: ``method`` runs a test that holds for both methods
once for each; the objectives and the checkpoint's helpers are in
problems.py."""

import pytest


@pytest.fixture(scope="module", params=["direct", "population"])
def method(request):
    return request.param
