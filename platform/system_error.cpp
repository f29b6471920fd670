#include "platform/system_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string SystemErrorText(int errorCode) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errorCode, buf, sizeof buf);
    return text ? text : "";
}

std::string AddrInfoErrorText(int gaiCode) {
    if (gaiCode == EAI_SYSTEM) return SystemErrorText(errno);
    return gai_strerror(gaiCode);
}

}  // namespace platform
