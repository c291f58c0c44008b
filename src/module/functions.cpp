/*
 * Defines the functions Python can call as rows of one constant table, each joining a parameter
 * spec and a docstring to a body defined here. A body converts its arguments, runs its kernel
 * through run_to_completion(), which may repeat the work, and wraps the outcome as a Python object
 * or returns the CallError. method_defs_of() turns the rows into the null-terminated method array
 * that the interpreter reads.
 */
#include "module/functions.hpp"

#include <array>

#include "kernels/bootstrap.hpp"
#include "kernels/cvar.hpp"
#include "kernels/points.hpp"
#include "module/arrays.hpp"
#include "module/convert.hpp"
#include "module/docstrings.hpp"
#include "module/failure.hpp"
#include "module/interruption.hpp"
#include "module/results.hpp"

namespace kovalin::py {
namespace {

// The arguments of each function, converted in parameter order (a braced
// initialiser runs in order). Array views are taken only after the last
// conversion, by view(), inside the work that a Ctrl-C whose handler does
// not raise starts again.

struct BootstrapArguments {
    VectorArg z_c;
    VectorArg z_cprime;
    double alpha;
    double eta;
    std::uint64_t n_bootstrap;
    std::optional<std::uint64_t> seed;
};

// With `seed` left out, slot 5 is empty and the kernel receives nullopt. Both views are taken
// afresh on each pass, and view() raises if an array changed since the pass before.
[[nodiscard]] Outcome<Ref> bootstrap(const BoundArguments& bound) {
    BootstrapArguments args{
        .z_c = VectorArg(bound, 0),
        .z_cprime = VectorArg(bound, 1),
        .alpha = extract_float(bound, 2),
        .eta = extract_float(bound, 3),
        .n_bootstrap = extract_unsigned(bound, 4),
        .seed = extract_optional_unsigned(bound, 5),
    };
    auto result = run_to_completion(interrupt_occurred, [&] {
        const VectorView z_c = args.z_c.view();
        const VectorView z_cprime = args.z_cprime.view();
        return paired_percentile_bootstrap(z_c, z_cprime, args.alpha, args.eta, args.n_bootstrap,
                                           args.seed);
    });
    if (!result.ok()) return result.error();
    return pair_result(result.value().lci, std::move(result.value().differences));
}

struct CvarArguments {
    VectorArg samples;
    double alpha;
};

[[nodiscard]] Outcome<Ref> cvar(const BoundArguments& bound) {
    CvarArguments args{
        .samples = VectorArg(bound, 0),
        .alpha = extract_float(bound, 1),
    };
    auto value = run_to_completion(
        interrupt_occurred, [&] { return lower_tail_cvar(args.samples.view(), args.alpha); });
    // A CallError comes back as a value here, whereas a failed conversion or view() leaves by
    // exception.
    if (!value.ok()) return value.error();
    return float_result(value.value());
}

struct PointsArguments {
    VectorArg x0;
    MatrixArg directions;
    // Borrowed: `bound` holds the strong reference for the whole call.
    PyObject* noise_samples; // unconverted: tested against both forms below
    MatrixArg env_noise_samples;
};

// Returned only from inside the work, so a failed conversion of env_noise_samples or a failed plan
// is reported before it.
constexpr CallError noise_type_error{CallError::Kind::type_error,
                                     "noise_samples must be a 1D or 2D NumPy array."};

// noise_samples as a matrix (tested first) or as a vector.
[[nodiscard]] std::optional<Noise> noise_view(PyObject* object) {
    if (auto matrix = test_matrix(object)) return Noise(*matrix);
    if (auto vector = test_vector(object)) return Noise(*vector);
    return std::nullopt;
}

struct PointsResult {
    OutputBuffer buffer;
    std::size_t rows, columns;
};

// Errors surface in a fixed order: conversions, the plan over the three other arrays, the type of
// the noise, then its fit to the plan. The result has one row per sample and direction: 3 samples
// and 2 directions with d = 4 give 6 rows of 4 columns.
[[nodiscard]] Outcome<Ref> points(const BoundArguments& bound) {
    PointsArguments args{
        .x0 = VectorArg(bound, 0),
        .directions = MatrixArg(bound, 1),
        .noise_samples = bound[2],
        .env_noise_samples = MatrixArg(bound, 3),
    };
    // Lives outside the lambda so that it survives a repeated pass. The noise is no ArrayArg, so
    // the check for a changed array is made by hand below; on the first pass there is nothing to
    // compare.
    std::optional<Noise> noise_taken;
    auto result = run_to_completion(interrupt_occurred, [&]() -> Outcome<PointsResult> {
        auto plan = plan_batched_points(args.x0.view(), args.directions.view(),
                                        args.env_noise_samples.view());
        if (!plan.ok()) return plan.error();
        OutputBuffer buffer = allocate_batched_points(plan.value());
        const auto noise = noise_view(args.noise_samples);
        if (!noise) return noise_type_error;
        if (noise_taken && *noise_taken != *noise) array_changed("noise_samples");
        noise_taken = noise;
        if (auto wrong = check_noise(plan.value(), *noise)) return *wrong;
        fill_batched_points(plan.value(), *noise, std::span(buffer.data(), buffer.length()));
        return PointsResult{std::move(buffer), plan.value().n_samples * plan.value().n_dirs,
                            plan.value().d};
    });
    if (!result.ok()) return result.error();
    return matrix_result(std::move(result.value().buffer), result.value().rows,
                         result.value().columns);
}

// The order is binding: the bodies above fetch arguments by these positions, and the names appear
// in signatures and error texts.
constexpr const char* bootstrap_parameters[] = {"z_c", "z_cprime",    "alpha",
                                                "eta", "n_bootstrap", "seed"};
constexpr const char* cvar_parameters[] = {"samples", "alpha"};
constexpr const char* points_parameters[] = {"x0", "directions", "noise_samples",
                                             "env_noise_samples"};

// Declared ahead of its definition because the initialiser names `table` itself as a template
// argument of entry.
extern const std::array<EntryPoint, 3> table;

// The number given to entry is the row's own index and must follow it if rows move. The last
// argument of spec counts the required parameters: 5 of the bootstrap's 6, which leaves `seed`
// optional.
constexpr std::array<EntryPoint, 3> table = {{
    {spec("paired_percentile_bootstrap_lci_fast", bootstrap_parameters, 5), docstrings::bootstrap,
     entry<table, 0, bootstrap>},
    {spec("lower_tail_cvar_empirical_fast", cvar_parameters, 2), docstrings::cvar,
     entry<table, 1, cvar>},
    {spec("generate_batched_points_fast", points_parameters, 4), docstrings::points,
     entry<table, 2, points>},
}};

} // namespace

std::span<const EntryPoint> entry_points() noexcept {
    return table;
}

// Each call builds new storage that is never freed, since the interpreter keeps pointers into it.
// The names are not copied, so the strings behind `rows` must live as long.
std::vector<PyMethodDef>& method_defs_of(std::span<const EntryPoint> rows) {
    struct Storage {
        std::vector<std::string> docs;
        std::vector<PyMethodDef> defs;
    };
    auto* built = new Storage; // handed to the interpreter: never freed
    // Needed for correctness: `defs` keeps c_str() pointers into these strings, and a reallocation
    // could move the characters of short ones.
    built->docs.reserve(rows.size());
    for (const EntryPoint& row : rows) {
        // The interpreter splits a signature off the docstring at this "--" separator, as in
        // "lower_tail_cvar_empirical_fast(samples, alpha)", and shows only the rest as the
        // documentation.
        built->docs.push_back(std::string(row.spec.name) + text_signature(row.spec) + "\n--\n\n" +
                              row.doc);
        built->defs.push_back(
            {row.spec.name,
             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(row.function)),
             METH_VARARGS | METH_KEYWORDS, built->docs.back().c_str()});
    }
    // The all-null entry ends the array for the interpreter, so three rows give a vector of four.
    built->defs.push_back({nullptr, nullptr, 0, nullptr});
    return built->defs;
}

// Parameters from index `required` on are shown with a None default: with 5 required, the
// bootstrap's index 5 gives "(z_c, z_cprime, alpha, eta, n_bootstrap, seed=None)".
std::string text_signature(const FunctionSpec& spec) {
    std::string text = "(";
    for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
        if (i > 0) text += ", ";
        text += spec.parameters[i];
        if (i >= spec.required) text += "=None";
    }
    return text + ")";
}

} // namespace kovalin::py
