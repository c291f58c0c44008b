// The extension module _kovalin: its one exported symbol hands over to the
// runtime library, which kovalin._api loads too.
#include <Python.h>

extern "C" PyObject* kovalin_create_module(void);

PyMODINIT_FUNC PyInit__kovalin(void) {
    return kovalin_create_module();
}
