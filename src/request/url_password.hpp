// A password written into the service URL (`http://user:password@host/`)
// never shows: not in errors, not in log records.
#pragma once
#include "../runtime/runtime.hpp"

#include <string>

namespace vorna {

// The URL with the password of its user information shown as "***".
std::string hide_password(const std::string &url);

// `text` with the password of `url` hidden wherever it appears; `text`
// itself when `url` carries none.
py::str scrub_password(py::handle text, py::handle url);

// Hides the password of `url` in the text arguments of an exception value,
// so whatever shows it (log record, str, traceback) shows no password.
void scrub_exception(py::handle value, py::handle url);

// The URL without its user information (`user:password@`), `url` itself
// when it has none or is not text.
py::object without_user_info(py::handle url);

// The text of `text` as UTF-8, or false when it is not text (or holds lone
// surrogates, which have nothing printable to hide).
bool utf8_of(py::handle text, std::string &out);

}  // namespace vorna
