/*
 * Turns a caller's Python object into a strided view of its float64 memory, or raises if it does
 * not qualify. One acceptance test serves both moments at which an argument is judged: ArrayArg's
 * constructor runs it and discards the view, and view() runs it again and keeps the result. A view
 * holds raw addresses, so it is good only until Python code next runs. Each later take is compared
 * with the previous one.
 */
#include "module/arrays.hpp"

#include <string>

#include "module/failure.hpp"
#include "module/numpy_api.hpp"
#include "module/text.hpp"

namespace kovalin::py {
namespace {

constexpr const char* target_name = "NumPy array of float64";

// The descriptor is fetched before anything else because PyArray_Type and PyArray_EquivTypes are
// themselves reached through NumPy's API table.
[[nodiscard]] PyArrayObject* accepted(PyObject* object, int ndim) {
    PyArray_Descr* expected = float64_descr(); // obtains the API table on first need
    if (!PyObject_TypeCheck(object, &PyArray_Type)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) return nullptr;
    // Equivalence rather than identity of descriptors: a distinct descriptor object for native
    // float64 passes, a byte-swapped one does not.
    if (!PyArray_EquivTypes(PyArray_DESCR(array), expected)) return nullptr;
    return array;
}

[[nodiscard]] const std::byte* data_of(PyArrayObject* array) noexcept {
    return static_cast<const std::byte*>(PyArray_DATA(array));
}

template <class View>
[[nodiscard]] std::optional<View> test_view(PyObject* object) {
    if constexpr (std::is_same_v<View, VectorView>)
        return test_vector(object);
    else
        return test_matrix(object);
}

[[noreturn]] void conversion_failure(PyObject* object, const char* parameter) {
    throw_python(PyExc_TypeError, std::string("argument '") + parameter + "': '" +
                                      type_qualname(object) + "' object cannot be converted to '" +
                                      target_name + "'");
}

} // namespace

void array_changed(const char* parameter) {
    throw_python(PyExc_RuntimeError, std::string("argument '") + parameter +
                                         "': the array's memory or shape changed while a signal "
                                         "handler ran during the call");
}

std::optional<VectorView> test_vector(PyObject* object) {
    PyArrayObject* array = accepted(object, 1);
    if (array == nullptr) return std::nullopt;
    const int flags = PyArray_FLAGS(array);
    // In one dimension the two flags mean the same. A slice such as a[::2] has stride 16 and
    // neither flag, so it is accepted here but contiguous_slice() refuses it.
    return VectorView{data_of(array), PyArray_DIMS(array)[0], PyArray_STRIDES(array)[0],
                      (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0};
}

std::optional<MatrixView> test_matrix(PyObject* object) {
    PyArrayObject* array = accepted(object, 2);
    if (array == nullptr) return std::nullopt;
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    return MatrixView{data_of(array), dims[0], dims[1], strides[0], strides[1]};
}

template <class View>
ArrayArg<View>::ArrayArg(const BoundArguments& bound, std::size_t i)
    : array_(Ref::borrow(bound[i])), parameter_(bound.name(i)) {
    if (!test_view<View>(array_.get())) conversion_failure(array_.get(), parameter_);
}

template <class View>
View ArrayArg<View>::view() {
    const auto now = test_view<View>(array_.get());
    if (!now) conversion_failure(array_.get(), parameter_);
    // Compares address, shape and strides, not the elements, so values written in place go
    // unnoticed. The first take has nothing to compare with.
    if (taken_ && *taken_ != *now) array_changed(parameter_);
    taken_ = now;
    return *now;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here; a further view type needs its own line.
template class ArrayArg<VectorView>;
template class ArrayArg<MatrixView>;

} // namespace kovalin::py
