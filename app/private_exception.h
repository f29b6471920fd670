// The one error type of the system: its message is finished text when it is thrown.
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/resource_database.h"
#include "platform/message_format.h"

// The system's text for an errno value, or a getaddrinfo code.
class CMessageFormatter {
public:
    explicit CMessageFormatter(int errorCode);
    static CMessageFormatter FromAddrInfo(int gaiCode);
    virtual ~CMessageFormatter() = default;
    const std::string& Text() const { return m_text; }

private:
    CMessageFormatter() = default;
    std::string m_text;
};

// What went wrong, for the code that must tell errors apart; people read the message.
enum ErrorKind : int {
    ERR_CANCELLED,         // the user stopped the exchange; the message is empty
    ERR_PROTECTED,         // the device wants its password first ("PROTECT")
    ERR_TIMEOUT,           // the device did not answer
    ERR_DEVICE_EXCEPTION,  // the device refused the request with a Modbus exception
    ERR_COMMUNICATION,     // the port, the line, the device or its answer failed otherwise
    ERR_FILE,              // a file could not be read, written or understood
    ERR_VALUE,             // a value or a typed text was refused
};

class CPrivateException : public std::exception, public CResourceManager {
public:
    // The text of a message key of the language file, its inserts filled with args; the bare
    // key when the language file has no text for it.
    struct Key {
        std::string_view key;
    };

    CPrivateException() = default;  // empty: a cancelled exchange
    // "PROTECT" and the empty text keep their meaning as signals; any other text without a kind
    // is a communication failure.
    explicit CPrivateException(std::string text)
        : m_message(std::move(text)), m_kind(KindOfText(m_message)) {}
    CPrivateException(ErrorKind kind, std::string text)
        : m_message(std::move(text)), m_kind(kind) {}
    explicit CPrivateException(const CMessageFormatter& f, ErrorKind kind = ERR_FILE)
        : m_message(f.Text()), m_kind(kind) {}
    CPrivateException(Key key, std::initializer_list<platform::FormatArg> args = {})
        : CPrivateException(ERR_COMMUNICATION, key, args) {}
    CPrivateException(Key key, std::span<const platform::FormatArg> args)
        : CPrivateException(ERR_COMMUNICATION, key, args) {}
    CPrivateException(ErrorKind kind, Key key, std::initializer_list<platform::FormatArg> args = {})
        : CPrivateException(kind, key, std::span(args.begin(), args.size())) {}
    CPrivateException(ErrorKind kind, Key key, std::span<const platform::FormatArg> args);

    const std::string& Message() const { return m_message; }
    ErrorKind Kind() const { return m_kind; }
    const char* what() const noexcept override { return m_message.c_str(); }

    // Copies the message, cut to size - 1 bytes and always terminated; returns true.
    bool GetErrorMessage(char* buffer, std::size_t size) const;

    bool IsProtect() const { return m_kind == ERR_PROTECTED; }
    bool IsCancelled() const { return m_kind == ERR_CANCELLED; }

    static constexpr const char* kProtect = "PROTECT";

private:
    static ErrorKind KindOfText(const std::string& text) {
        if (text.empty()) return ERR_CANCELLED;
        return text == kProtect ? ERR_PROTECTED : ERR_COMMUNICATION;
    }

    std::string m_message;
    ErrorKind m_kind = ERR_CANCELLED;
};

// The first max bytes of a UTF-8 text, never cutting a character in two.
std::string TruncateUtf8(std::string_view text, std::size_t max);
