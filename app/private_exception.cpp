/*
 * Builds CPrivateException messages from system error codes or language-file keys. It copies them
 * into caller buffers without splitting a UTF-8 character.
 */
#include "app/private_exception.h"

#include <cstring>

#include "platform/system_error.h"

CMessageFormatter::CMessageFormatter(int errorCode)
    : m_text(platform::SystemErrorText(errorCode)) {}

CMessageFormatter CMessageFormatter::FromAddrInfo(int gaiCode) {
    CMessageFormatter f;
    f.m_text = platform::AddrInfoErrorText(gaiCode);
    return f;
}

CPrivateException::CPrivateException(ErrorKind kind, Key key,
                                     std::span<const platform::FormatArg> args)
    : m_message(g_resources.Message(key.key, args)), m_kind(kind) {}

bool CPrivateException::GetErrorMessage(char* buffer, std::size_t size) const {
    // A null or zero-size buffer is left untouched; size - 1 keeps one byte for the terminator.
    if (!buffer || size == 0) return true;
    std::string cut = TruncateUtf8(m_message, size - 1);
    std::memcpy(buffer, cut.data(), cut.size());
    buffer[cut.size()] = '\0';
    return true;
}

std::string TruncateUtf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // Steps back over continuation bytes (10xxxxxx) so the cut falls before a character's first
    // byte: "aé" (61 C3 A9) with max 2 gives "a".
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
}
