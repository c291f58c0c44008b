// Python objects turned into message text.
#pragma once

#include <string>

#include "module/ref.hpp"

namespace kovalin::py {

// UTF-8 text of a str object; characters that cannot be encoded (lone
// surrogates) become U+FFFD.
[[nodiscard]] std::string lossy_text(PyObject* str);

// str() of any object, lossily; an object whose str() raises an Exception is
// reported through the unraisable hook and shown as "<unprintable T object>".
// Any other exception (KeyboardInterrupt) is thrown as a fetched one.
[[nodiscard]] std::string display(PyObject* object);

// The qualified name of the object's type, for conversion messages.
[[nodiscard]] std::string type_qualname(PyObject* object);

} // namespace kovalin::py
