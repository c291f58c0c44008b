"""kovalin.batch_dependence: the points whose value moves with the rest of
their batch, found without changing the caller's points."""
import numpy as np
import pytest

import kovalin


def sphere(points):
    return np.sum((points - 0.5) ** 2, axis=1)



@pytest.mark.parametrize("fun, expected", [
    (lambda p: np.sum(p ** 2, axis=1), []),
    (lambda p: np.sum(p ** 2, axis=1) * (1.0 + 1e-15 * (len(p) > 1)), [0, 1, 3]),  # the batch's size
    (lambda p: np.cumsum(p[:, 0]), [0, 1, 2, 3]),  # the points before it (in reverse order too)
    (lambda p: p[:, 0] - p[:, 0].mean() + p[:, 0], [0, 1, 2, 3]),  # the whole batch
])
def test_batch_dependence_finds_the_points_whose_value_moves_with_their_batch(fun, expected):
    points = np.array([[1.0, 2.0], [3.0, -1.0], [0.0, 0.0], [0.5, 0.25]])
    before = points.copy()
    assert kovalin.batch_dependence(fun, points).tolist() == expected
    assert points.tobytes() == before.tobytes()



@pytest.mark.parametrize("points, error, message", [
    (np.zeros(3), ValueError, r"non-empty \(N, d\) array"),
    (np.zeros((0, 2)), ValueError, r"non-empty \(N, d\) array"),
    (np.array([[np.nan, 0.0]]), ValueError, "finite"),
    (np.array([["a", "b"]]), TypeError, "real numbers"),
])
def test_batch_dependence_refuses_bad_points(points, error, message):
    with pytest.raises(error, match=message):
        kovalin.batch_dependence(sphere, points)
