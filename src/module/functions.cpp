#include "module/functions.hpp"

#include "kernels/bootstrap.hpp"
#include "kernels/cvar.hpp"
#include "kernels/points.hpp"
#include "module/arrays.hpp"
#include "module/binding.hpp"
#include "module/convert.hpp"
#include "module/failure.hpp"
#include "module/results.hpp"

namespace kovalin::py {
namespace {

constexpr const char* bootstrap_parameters[] = {"z_c", "z_cprime",    "alpha",
                                                "eta", "n_bootstrap", "seed"};
constexpr FunctionSpec bootstrap_spec{"paired_percentile_bootstrap_lci_fast", bootstrap_parameters,
                                      5};

constexpr const char* cvar_parameters[] = {"samples", "alpha"};
constexpr FunctionSpec cvar_spec{"lower_tail_cvar_empirical_fast", cvar_parameters, 2};

constexpr const char* points_parameters[] = {"x0", "directions", "noise_samples",
                                             "env_noise_samples"};
constexpr FunctionSpec points_spec{"generate_batched_points_fast", points_parameters, 4};

constexpr CallError noise_type_error{CallError::Kind::type_error,
                                     "noise_samples must be a 1D or 2D NumPy array."};

// noise_samples borrowed as a matrix (tested first) or as a vector.
[[nodiscard]] std::optional<ArrayArg<Noise>> noise_arg(PyObject* object) {
    if (auto matrix = test_matrix(object)) {
        const Noise view = matrix->view();
        return ArrayArg<Noise>(std::move(*matrix).take_array(), view);
    }
    if (auto vector = test_vector(object)) {
        const Noise view = vector->view();
        return ArrayArg<Noise>(std::move(*vector).take_array(), view);
    }
    return std::nullopt;
}

} // namespace

PyObject* paired_percentile_bootstrap_lci_fast(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded_call([&]() -> Outcome<Ref> {
        const Slots slots = bind_arguments(bootstrap_spec, args, kwargs);
        const VectorArg z_c = extract_vector(slots[0], "z_c");
        const VectorArg z_cprime = extract_vector(slots[1], "z_cprime");
        const double alpha = extract_float(slots[2], "alpha");
        const double eta = extract_float(slots[3], "eta");
        const auto n_bootstrap = extract_unsigned(slots[4], "n_bootstrap");
        const auto seed = extract_optional_unsigned(slots[5], "seed");
        auto result =
            paired_percentile_bootstrap(z_c.view(), z_cprime.view(), alpha, eta, n_bootstrap, seed);
        if (!result.ok()) return result.error();
        return pair_result(result.value().lci, std::move(result.value().differences));
    });
}

PyObject* lower_tail_cvar_empirical_fast(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded_call([&]() -> Outcome<Ref> {
        const Slots slots = bind_arguments(cvar_spec, args, kwargs);
        const VectorArg samples = extract_vector(slots[0], "samples");
        const double alpha = extract_float(slots[1], "alpha");
        auto cvar = lower_tail_cvar(samples.view(), alpha);
        if (!cvar.ok()) return cvar.error();
        return float_result(cvar.value());
    });
}

PyObject* generate_batched_points_fast(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded_call([&]() -> Outcome<Ref> {
        const Slots slots = bind_arguments(points_spec, args, kwargs);
        const VectorArg x0 = extract_vector(slots[0], "x0");
        const MatrixArg directions = extract_matrix(slots[1], "directions");
        const MatrixArg env_noise_samples = extract_matrix(slots[3], "env_noise_samples");
        auto plan = plan_batched_points(x0.view(), directions.view(), env_noise_samples.view());
        if (!plan.ok()) return plan.error();
        OutputBuffer buffer = allocate_batched_points(plan.value());
        {
            // Held only while the fill reads it.
            const auto noise = noise_arg(slots[2]);
            if (!noise) return noise_type_error;
            if (auto wrong = check_noise(plan.value(), noise->view())) return *wrong;
            fill_batched_points(plan.value(), noise->view(),
                                std::span(buffer.data(), buffer.length()));
        }
        return matrix_result(std::move(buffer), plan.value().n_samples * plan.value().n_dirs,
                             plan.value().d);
    });
}

} // namespace kovalin::py
