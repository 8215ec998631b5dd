#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace zor {

OsError OsError::last() {
    return OsError(errno);
}

std::string OsError::display() const {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code_, buf, sizeof buf);
    return text;
}

}  // namespace zor
