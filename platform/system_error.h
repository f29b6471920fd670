// The system's own text for a failure code, for messages that quote it.
#pragma once

#include <string>

namespace platform {

// The text of an errno value.
std::string SystemErrorText(int errorCode);
// The text of a getaddrinfo code; EAI_SYSTEM gives the text of the current errno.
std::string AddrInfoErrorText(int gaiCode);

}  // namespace platform
