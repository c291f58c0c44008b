// The extension module kovalin._api: its one exported symbol hands over to
// the runtime library that _kovalin loads too.
#include <Python.h>

extern "C" PyObject* kovalin_create_api_module(void);

PyMODINIT_FUNC PyInit__api(void) {
    return kovalin_create_api_module();
}
