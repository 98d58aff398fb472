// Opening a path for the module: only a regular file is read. A FIFO, a
// device or a directory is opened without blocking (and without becoming
// a controlling terminal), found not regular, and closed unread.
#ifndef FWDESC_PYTHON_REGULAR_FILE_H
#define FWDESC_PYTHON_REGULAR_FILE_H

#include <cstdio>
#include <string>

namespace fwdesc::python {

// Returns the open stream, or null with `error` set to the tool's reason
// ("missing", "permission denied", "not a regular file", ...).
std::FILE* openRegularFile(const std::string& path, std::string* error);

} // namespace fwdesc::python

#endif
