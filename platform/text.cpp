/*
 * Decodes, encodes and cleans UTF-8, and formats and parses numbers in the C locale whatever the
 * user's locale is. DecodeOne validates one sequence: its lead byte, continuation bytes, overlong
 * forms, range and surrogates. Every routine that reads UTF-8 walks the text with DecodeOne; an
 * invalid byte becomes U+FFFD and the walk moves on by one byte. EscapeControls and
 * CountUtf16Units work on the decoded code points, while SanitizeUtf8 copies valid bytes as they
 * stand. FormatC and StrToDouble share one C locale object, made on first use.
 */
#include "platform/text.h"

#include <locale.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

locale_t CLocale() {
    // Created once, on the first call, and kept for the life of the program.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Decodes one code point at text[i]; returns its length, or 0 for an invalid sequence.
size_t DecodeOne(std::string_view s, size_t i, char32_t& cp) {
    // Reads each byte as unsigned, so the masks and comparisons below see 0x80–0xFF rather than
    // negative values.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte fixes the length and its payload bits. For example, C3 A9 has lead 110xxxxx,
    // so len is 2 and cp starts at 0x03. The continuation byte A9 then adds 0x29: (0x03 << 6) |
    // 0x29 = 0xE9.
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so nothing past the end is
    // read.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // least[len] is the smallest code point that needs len bytes; a value below it is an overlong
    // form. For example, C0 80 decodes to 0, which is below 0x80 and so rejected. Values above
    // U+10FFFF and UTF-16 surrogates are rejected too.
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::vector<char32_t> DecodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    // Each byte yields at most one code point, so the text's size bounds the output.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t n = DecodeOne(text, i, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            // Skipping one byte means a bad lead byte costs one U+FFFD. The bytes after it are
            // then tried as sequences of their own.
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

// Picks the length from the value's range, e.g. 0xE9 gives C3 A9. Every value from 0x10000 up
// takes the four-byte branch, unchecked.
std::string EncodeUtf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string SanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t n = DecodeOne(text, i, cp);
        if (n == 0) {
            // U+FFFD written as its three UTF-8 bytes.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            // A valid sequence is copied byte for byte, not re-encoded.
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : DecodeUtf8(text)) {
        if (cp < 0x20 || cp == 0x7F)
            out += FormatC("\\x%02x", static_cast<unsigned>(cp));
        else if (cp >= 0x80 && cp < 0xA0)
            out += FormatC("\\u%04x", static_cast<unsigned>(cp));
        else
            out += EncodeUtf8(cp);
    }
    return out;
}

size_t CountUtf16Units(std::string_view text) {
    size_t n = 0;
    // A code point above U+FFFF takes a surrogate pair; each U+FFFD from an invalid byte counts as
    // one unit.
    for (char32_t cp : DecodeUtf8(text)) n += cp >= 0x10000 ? 2 : 1;
    return n;
}

std::string FormatC(const char* format, ...) {
    // uselocale changes only the calling thread's locale, and the old one is put back before the
    // function returns.
    locale_t old = uselocale(CLocale());
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    uselocale(old);
    if (n < 0) return {};
    // vsnprintf returns the length it would have written, so longer text is cut to the 511 bytes
    // that fit. For example, n = 600 keeps 511 bytes.
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

double StrToDouble(const char* text, char** end) {
    // Always reads '.' as the decimal point, whatever the user's locale.
    return strtod_l(text, end, CLocale());
}

}  // namespace platform
