/*
 * Makes the float64 arrays that results are returned in, and turns incoming Python objects into
 * raw blocks the numeric code can read. A block only borrows the array's memory, so the argument
 * must stay alive while the block is used. Failures leave as C++ exceptions carrying a Python
 * error.
 */
#include "api/arrays.hpp"

#include <string>

#include "module/failure.hpp"

namespace kovalin::api {

using py::Ref;

Ref new_array(std::initializer_list<std::size_t> dims) {
    PyArray_Descr* descr = py::float64_descr();
    Py_INCREF(reinterpret_cast<PyObject*>(descr)); // the call takes this reference
    // Room for three dimensions only: a longer list would write past the end.
    npy_intp shape[3] = {};
    std::size_t i = 0;
    for (const std::size_t d : dims)
        shape[i++] = static_cast<npy_intp>(d);
    Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(dims.size()),
                                                shape, nullptr, nullptr, 0, nullptr));
    if (!array) py::throw_fetched();
    return array;
}

double* data_of(const Ref& array) noexcept {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

Block private_block(PyObject* object, int ndim, const char* name, int type) {
    (void)py::float64_descr(); // the API table
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (!PyArray_CheckExact(object) || PyArray_NDIM(array) != ndim || PyArray_TYPE(array) != type ||
        !PyArray_ISCARRAY_RO(array) || !PyArray_ISNOTSWAPPED(array))
        py::throw_python(PyExc_TypeError, std::string(name) + " must be a C-contiguous " +
                                              (type == NPY_DOUBLE ? "float64" : "uint64") +
                                              " array of " + std::to_string(ndim) +
                                              " dimension(s)");
    Block block{PyArray_DATA(array), {1, 1, 1}};
    // Right-aligns the shape: a (5, 7) array gives dims {1, 5, 7}, so the last axis is at dims[2]
    // whatever ndim is.
    for (int d = 0; d < ndim; ++d)
        block.dims[3 - ndim + d] = static_cast<std::size_t>(PyArray_DIMS(array)[d]);
    return block;
}

bool truth(const py::BoundArguments& bound, std::size_t i) {
    const int value = PyObject_IsTrue(bound[i]);
    if (value < 0) py::throw_fetched();
    return value != 0;
}

} // namespace kovalin::api
