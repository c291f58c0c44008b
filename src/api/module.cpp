// The module kovalin._api: the package's own native face, beside _kovalin,
// sharing its pool, cap and fault state (both live in this library), and
// bound as _kovalin is: one table, keyword names, generated signatures.
#include <array>

#include "api/basis.hpp"
#include "api/compare.hpp"
#include "api/population.hpp"
#include "api/threads.hpp"
#include "module/failure.hpp"
#include "module/free_threading.hpp"
#include "module/functions.hpp"

namespace kovalin::api {
namespace {

using py::entry;
using py::EntryPoint;
using py::spec;

constexpr const char* no_parameters[] = {""};
constexpr const char* n_parameters[] = {"n"};
constexpr const char* rows_parameters[] = {"rows"};
// The order is part of the contract: compare reads its arguments by position, alpha at 2 and seeds
// at 5, so moving a name here without changing the indices there would bind values to the wrong
// parameter.
constexpr const char* compare_parameters[] = {"candidates",   "incumbents",   "alpha",
                                              "eta",          "n_resamples",  "seeds",
                                              "distribution", "interruptible"};
// split comes last because it is the one parameter that may be left out: the table entry passes 4
// for the names before it, and cvar_rows reads index 4 as an optional value.
constexpr const char* cvar_rows_parameters[] = {"samples", "alpha", "interruptible", "release",
                                                "split"};
// risk_limits reads these by position too; seeds is at 4 here but at 5 in compare.
constexpr const char* risk_limits_parameters[] = {"samples",     "alpha", "level",
                                                  "n_resamples", "seeds", "interruptible"};
constexpr const char* d_parameters[] = {"d"};
// The trailing underscore is needed because lambda is a keyword in Python and could not be written
// as a keyword argument.
constexpr const char* parameters_parameters[] = {"d", "lambda_"};
constexpr const char* sample_parameters[] = {"mean", "sigma", "B", "D", "generator", "lambda_"};
// cma_update fetches these out of order, parameters (11) before mean (0), so the indices there,
// not the order of its statements, must agree with this list.
constexpr const char* update_parameters[] = {"mean",  "sigma",      "C",         "B",
                                             "D",     "p_sigma",    "p_c",       "z",
                                             "order", "generation", "decompose", "parameters"};

// A function of no parameters: an empty list (the array above holds one
// name only so that it is not empty).
[[nodiscard]] consteval py::FunctionSpec none(const char* name) {
    return {name, std::span(no_parameters, 0), 0};
}

// Declared ahead of its definition because the initialiser names the table itself as a template
// argument of entry. The length here and in the definition must stay equal.
extern const std::array<EntryPoint, 12> table;

// The number in entry<table, i, f> is the row's own position, counted from 0. A row inserted in
// the middle shifts those after it, so their numbers must be raised as well, and the length in
// both declarations.
constexpr std::array<EntryPoint, 12> table = {{
    {none("get_num_threads"),
     "The worker threads a call may use now: the pool's real size under the cap (before the pool "
     "exists, the size it will have).",
     entry<table, 0, get_num_threads>},
    {spec("set_num_threads", n_parameters),
     "Caps the worker threads of every call in the process at n >= 1 and grows the pool up to the "
     "CPUs the process may run on; results do not change. Returns the threads a call may use now, "
     "and warns (RuntimeWarning) when they are fewer than n.",
     entry<table, 1, set_num_threads>},
    {none("pool_size"), "The worker pool's real size, or the size it will have.",
     entry<table, 2, pool_size>},
    {none("selection_path"),
     "The vector path the selection's partition runs: \"scalar\", \"avx2\" or \"avx512\", the best "
     "this processor has unless KOVALIN_ISA names another; every path gives the same bits.",
     entry<table, 3, selection_path>},
    {spec("orthonormal_rows", rows_parameters),
     "The rows of a private C-contiguous (m, d) float64 array, m <= d, orthonormalised in order "
     "(modified Gram-Schmidt, twice, every sum in index order): the Q of a QR with a positive "
     "diagonal, the same bits on every machine. ValueError when the rows are dependent.",
     entry<table, 4, orthonormal_rows>},
    {spec("compare", compare_parameters),
     "The comparisons behind kovalin.compare, on checked private copies: groups (G, m, n) against "
     "incumbents (G, n) with one seed each; returns lci, uci, standard_error, differences or None, "
     "candidate and incumbent CVaRs.",
     entry<table, 5, compare>},
    {spec("cvar_rows", cvar_rows_parameters, 4),
     "The lower-tail CVaR of each row of a private (r, n) array; None when a value is NaN. With "
     "release it computes without the lock. With split, also the CVaRs of each row's first split "
     "values and of the rest, in the same call: (whole, first, second).",
     entry<table, 6, cvar_rows>},
    {spec("risk_limits", risk_limits_parameters),
     "Each row's upper-tail CVaR (the risk of one point from f's values there) with its bootstrap "
     "percentile limits at level and 1 - level, one seed a row: (estimate, lower, upper), the "
     "replicates those of a comparison with a zero candidate.",
     entry<table, 7, risk_limits>},
    {spec("cma_default_lambda", d_parameters),
     "CMA-ES's default population for d coordinates: 4 + floor(3 ln d).",
     entry<table, 8, cma_default_lambda>},
    {spec("cma_parameters", parameters_parameters),
     "CMA-ES's default parameters (Hansen's tutorial, 2016): the lambda weights, mu, mu_eff, "
     "c_sigma, d_sigma, c_c, c_1, c_mu, chi_n and the generations between eigendecompositions.",
     entry<table, 9, cma_parameters>},
    {spec("cma_sample", sample_parameters),
     "A generation: z (lambda, d) standard normals by the polar method from the PCG64 at generator "
     "(state high, state low, inc high, inc low), the candidates mean + sigma B (D z), and the "
     "generator's words after.",
     entry<table, 10, cma_sample>},
    {spec("cma_update", update_parameters),
     "The state after the generation z ranked by order (best first): new mean, sigma, C, B and D "
     "(from the new C when decompose), p_sigma and p_c; ValueError when C or sigma is no longer "
     "finite and positive. parameters holds cma_parameters' values in one float64 array: mu, "
     "mu_eff, c_sigma, d_sigma, c_c, c_1, c_mu, chi_n, the interval, then the weights.",
     entry<table, 11, cma_update>},
}};

// Not const, because initialise fills in the method table, which is null here. It has static
// storage since the module object keeps a pointer to it. The 0 after the text is the size of the
// per-module state: there is none.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kovalin._api",
    "kovalin's native face: comparisons, CVaRs, the search's bases and thread settings.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The order matters: _kovalin is imported first, then the method table is attached, and only then
// is the module created. A failure at the import or the creation throws the Python error already
// set.
[[nodiscard]] Outcome<py::Ref> initialise() {
    // _kovalin holds the one-interpreter rule and creates NativeFault.
    if (!py::Ref::steal(PyImport_ImportModule("_kovalin"))) py::throw_fetched();
    // Python's function objects keep pointers into this vector, so it must neither move nor change
    // while the module lives. Binding a reference avoids a copy.
    static std::vector<PyMethodDef>& defs = py::method_defs_of(table);
    // Must come before the creation below, which reads m_methods to make the module's functions.
    module_def.m_methods = defs.data();
    py::Ref module = py::Ref::steal(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
    if (!module) py::throw_fetched();
    // Needs the finished module object, so it comes after the null check; builds with the
    // interpreter lock leave it out at compile time.
    if constexpr (py::free_threaded) py::declare_free_threaded(module.get());
    return module;
}

} // namespace
} // namespace kovalin::api

// PyInit__api of the extension module hands over to this.
extern "C" [[gnu::visibility("default")]] PyObject* kovalin_create_api_module(void) {
    // initialise reports failure by throwing, and a C++ exception must not escape into the C code
    // that imports the module, so it runs inside guarded_call and is not called directly.
    return kovalin::py::guarded_call(kovalin::api::initialise);
}
