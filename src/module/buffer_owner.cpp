/*
 * Ties natively allocated memory to the lifetime of a Python object. own_buffer() allocates an
 * instance of a heap type, stores the buffer's address, sizes and release function in it, and only
 * then disowns the buffer. When the last reference goes, deallocate() calls that function and
 * frees the object. The type is built on first need and shared by later calls.
 */
#include "module/buffer_owner.hpp"

#include <string>

#include "module/failure.hpp"
#include "module/free_threading.hpp"

namespace kovalin::py {
namespace {

using Release = void (*)(double*, std::size_t, std::size_t) noexcept;

// The object header comes first, so that a PyObject* and a pointer to this struct can be cast to
// each other. The allocator zeroes the rest, so a null `release` marks an owner not yet filled.
struct BufferOwnerObject {
    PyObject_HEAD double* data;
    std::size_t length;
    std::size_t capacity;
    Release release;
};

constexpr const char* type_name = "BufferOwner";

// Fills the tp_new slot, so calling the type from Python raises TypeError; own_buffer() gets round
// it by calling tp_alloc directly.
PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    (std::string("No constructor defined for ") + type_name).c_str());
    return nullptr;
}

void deallocate(PyObject* self) {
    auto* owner = reinterpret_cast<BufferOwnerObject*>(self);
    // An owner that never received a buffer has nothing to release.
    if (owner->release != nullptr)
        guarded_unraisable([&] { owner->release(owner->data, owner->length, owner->capacity); });
    // The type is read before the object's memory goes, and its reference is dropped last because
    // tp_free is looked up through it.
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type); // instances of heap types hold their type
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_doc, const_cast<char*>("A utility that keeps a natively allocated buffer alive on the "
                                  "Python heap.")},
    {0, nullptr},
};

// The dotted name puts the type in "builtins" explicitly. Immutable: Python
// code must not give it another constructor.
PyType_Spec spec = {"builtins.BufferOwner", sizeof(BufferOwnerObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

PyTypeObject* owner_type = nullptr; // created once, never released

} // namespace

PyTypeObject* buffer_owner_type() {
    const FirstUse creating;
    if (owner_type == nullptr) {
        PyObject* type = PyType_FromSpec(&spec);
        if (type == nullptr) {
            if (PyErr_Occurred()) PyErr_Print();
            Fault::raise(std::string("failed to create type object for ") + type_name);
        }
        owner_type = reinterpret_cast<PyTypeObject*>(type);
    }
    return owner_type;
}

Ref own_buffer(OutputBuffer& buffer) {
    PyTypeObject* type = buffer_owner_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref owner = Ref::steal(alloc(type, 0));
    // `buffer` has not been disowned yet, so on this path the memory still belongs to the caller.
    if (!owner) {
        PyErr_Clear();
        Fault::raise("the owner object of a result buffer was not created");
    }
    auto* object = reinterpret_cast<BufferOwnerObject*>(owner.get());
    object->data = buffer.data();
    object->length = buffer.length();
    object->capacity = buffer.capacity();
    object->release = &OutputBuffer::release_memory;
    buffer.disown();
    return owner;
}

} // namespace kovalin::py
