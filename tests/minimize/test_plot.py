"""SearchResult.plot: the run's risk, step and samples drawn with
matplotlib, and what it says when it cannot draw."""
import sys

import pytest

import kovalin
from problems import BUDGET, METHODS, run



@pytest.mark.parametrize("method", METHODS)
def test_a_result_draws_itself(tmp_path, method):
    pytest.importorskip("matplotlib")
    result = run(method, max_evaluations=3 * BUDGET)
    figure = result.plot(tmp_path / "run.png", alpha=0.1)
    assert (tmp_path / "run.png").read_bytes().startswith(b"\x89PNG")
    risk, scale, samples = figure.axes
    assert risk.get_ylabel() == "risk (CVaR at alpha = 0.1)" and samples.get_xlabel() == "evaluations of f"
    assert scale.get_ylabel() == ("sigma" if method == "population" else "step size")
    assert samples.get_ylabel() == "samples per step" and scale.get_yscale() == "log"
    # The start's risk, far above the rest, does not set the risk axis.
    assert risk.get_ylim()[1] < result.history["cvar"][0]
    assert "bootstrap limits at" in " ".join(t.get_text() for t in risk.get_legend().get_texts())



def test_plot_says_what_it_needs(monkeypatch):
    result = run("population")
    with pytest.raises(ValueError, match="only the result of minimize"):
        kovalin.SearchResult(x=result.x).plot()
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        result.plot()
