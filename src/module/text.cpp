/*
 * Turns Python objects into UTF-8 text for messages. display() and type_qualname() obtain a str
 * from the object and pass it through lossy_text(), which falls back to encoding character by
 * character when Python's own encoder refuses.
 */
#include "module/text.hpp"

#include "module/failure.hpp"

namespace kovalin::py {
namespace {

void append_utf8(std::string& out, Py_UCS4 c) {
    // Surrogates have no UTF-8 form. Other characters take one to four bytes: U+00E9 becomes C3
    // A9.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string type_name_or(PyObject* object, PyObject* (*name_of)(PyTypeObject*),
                         const char* fallback) {
    Ref name = Ref::steal(name_of(Py_TYPE(object)));
    // A failed lookup and a name that is not a str both end in the fallback, with no exception
    // left pending.
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return fallback;
    }
    return lossy_text(name.get());
}

} // namespace

std::string lossy_text(PyObject* str) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(utf8, size);
    // A lone surrogate makes the strict encoder fail; its error is dropped and the text is rebuilt
    // below.
    PyErr_Clear();
    std::string out;
    const Py_ssize_t length = PyUnicode_GetLength(str);
    for (Py_ssize_t i = 0; i < length; ++i)
        append_utf8(out, PyUnicode_ReadChar(str, i));
    PyErr_Clear();
    return out;
}

std::string display(PyObject* object) {
    Ref text = Ref::steal(PyObject_Str(object));
    if (text) return lossy_text(text.get());
    // KeyboardInterrupt, SystemExit and their kind end the call: only an
    // ordinary error of str() leaves the object unprintable.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_fetched();
    // Reports and clears the error of str(), so the name lookup starts with none pending.
    PyErr_WriteUnraisable(object);
    const std::string name = type_name_or(object, PyType_GetName, "");
    return name.empty() ? "<unprintable object>" : "<unprintable " + name + " object>";
}

std::string type_qualname(PyObject* object) {
    return type_name_or(object, PyType_GetQualName, "<failed to extract type name>");
}

} // namespace kovalin::py
