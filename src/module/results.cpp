/*
 * Builds the return values: floats, a (float, list) pair, and a matrix that shares the kernel's
 * memory. Each new object is held by a Ref until a container takes it over, so a failure midway
 * drops what was built so far.
 */
#include "module/results.hpp"

#include "module/buffer_owner.hpp"
#include "module/failure.hpp"
#include "module/numpy_api.hpp"

namespace kovalin::py {

Ref float_result(double value) {
    return check_new(PyFloat_FromDouble(value));
}

Ref pair_result(double value, FloatArray items) {
    Ref first = float_result(value);
    Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(items.size())));
    // PyList_SetItem takes over the reference, hence release().
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                       float_result(items.data()[i]).release());
    Ref pair = check_new(PyTuple_New(2));
    PyTuple_SetItem(pair.get(), 0, first.release());
    PyTuple_SetItem(pair.get(), 1, list.release());
    return pair;
}

Ref matrix_result(OutputBuffer buffer, std::size_t rows, std::size_t columns) {
    PyArray_Descr* descr = float64_descr();
    // Read before own_buffer() takes charge of the memory.
    double* const data = buffer.data();
    Ref owner = own_buffer(buffer);
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    const bool empty = rows == 0 || columns == 0;
    // For 3 columns the strides are 24 and 8 bytes; an array without elements gets 0 for both.
    const npy_intp row_stride = empty ? 0 : static_cast<npy_intp>(columns * sizeof(double));
    npy_intp strides[2] = {row_stride, empty ? 0 : static_cast<npy_intp>(sizeof(double))};
    Py_INCREF(reinterpret_cast<PyObject*>(descr)); // the call takes this reference
    Ref array = check_new(PyArray_NewFromDescr(&PyArray_Type, descr, 2, dims, strides, data,
                                               NPY_ARRAY_WRITEABLE, nullptr));
    // The base keeps the memory alive as long as the array; the call takes over the owner's
    // reference.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
        api_call_failed();
    return array;
}

} // namespace kovalin::py
