/*
 * Converts one parameter's registers to and from the text shown and typed, choosing the conversion
 * by the definition's type. SetText sends the text to a parser for that type. The parser validates
 * the text, checks the number against the current minimum and maximum, and throws
 * CPrivateException with a message key when either fails. Only then does it write the registers. A
 * successful set clears any kept file numbers; while such numbers exist, GetText shows them in
 * place of the registers. Labels, units and list texts come from g_resources, looked up by the
 * model code and the definition's keys.
 */
#include "model/par_interface.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "app/private_exception.h"
#include "platform/text.h"

namespace {

constexpr double kPow10[] = {1, 10, 100, 1000, 10000};
constexpr char kNameChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ -_.@";
constexpr char kHexDigits[] = "0123456789abcdefABCDEF";

// Clamping keeps the index inside kPow10: decimals of -2 scale by 1 and decimals of 7 by 10000, so
// every scaled path reads at most four decimals.
double Pow10(int32_t decimals) {
    return kPow10[std::clamp(decimals, 0, 4)];
}

// Splits a register into its high and low byte; IPv4 and MAC text show the high byte first.
uint8_t Hi(uint16_t w) {
    return static_cast<uint8_t>(w >> 8);
}
uint8_t Lo(uint16_t w) {
    return static_cast<uint8_t>(w & 0xFF);
}

// The same six characters isspace accepts in the C locale, tested without consulting any locale.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// wcstoul semantics on a 32-bit unsigned long: leading space and sign, a minus negates modulo 2^32,
// a magnitude above 2^32 - 1 overflows. Returns the position after the digits (start when none).
size_t StrToUl32(std::string_view s, int base, uint32_t& result, bool& overflow) {
    size_t i = 0;
    while (i < s.size() && IsSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // The prefix is skipped only when a hex digit follows. "0x" alone therefore reads as the digit
    // 0 and stops at 'x', so the returned end falls short of the text and the callers refuse it.
    if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        i += 2;
    uint64_t magnitude = 0;
    size_t digits = 0;
    overflow = false;
    for (; i < s.size(); ++i, ++digits) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        magnitude = magnitude * base + d;
        if (magnitude > 0xFFFFFFFFull) {
            overflow = true;
            // Pinning the magnitude at 2^32 stops the uint64 from wrapping while further digits
            // are read. For example, "99999999999" sets overflow, ends after its last digit and
            // yields 0xFFFFFFFF.
            magnitude = 0xFFFFFFFFull + 1;  // keep consuming digits without wrapping
        }
    }
    // When no digit was read ("", "-", "+ "), 0 is returned and result is left untouched; callers
    // treat end == 0 as a refusal.
    if (digits == 0) return 0;
    uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(magnitude, 0xFFFFFFFFull));
    // A minus wraps modulo 2^32: "-1" gives 0xFFFFFFFF, which SetInteger then reads back as the
    // int32 -1.
    result = overflow ? 0xFFFFFFFFu : (negative ? static_cast<uint32_t>(0u - m) : m);
    return i;
}

// The text as a signed 32-bit number scaled by 10^decimals, wcstod semantics.
bool ParseDecimal(std::string_view text, int32_t decimals, int32_t& out) {
    std::string s(text);
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double x = platform::StrToDouble(s.c_str(), &end);
    // Refuses an overflowing exponent, text with trailing characters ("1.5x"), and text with no
    // number at all.
    if (errno == ERANGE || end != s.c_str() + s.size() || end == s.c_str()) return false;
    constexpr double kFloatMax = 3.4028234663852886e38;
    // Clamping makes a parsed "inf" finite, so scaling still produces an ordinary double. A NaN
    // passes through the clamp unchanged.
    x = std::clamp(x, -kFloatMax, kFloatMax);
    // The nudge absorbs binary error before truncation. With decimals 2, "0.29" alone would give
    // 28.999999999999996 and truncate to 28; with the nudge it gives 29.001, which truncates to
    // 29.
    double scaled = Pow10(decimals) * (x >= 0 ? x + 0.00001 : x - 0.00001);
    scaled = std::trunc(scaled);
    // The negated test is also true for NaN. Both NaN and out-of-range numbers become INT32_MIN
    // and still return true, so the caller's CheckRange decides whether that value is allowed.
    if (!(scaled >= std::numeric_limits<int32_t>::min() &&
          scaled <= std::numeric_limits<int32_t>::max()))
        out = std::numeric_limits<int32_t>::min();
    else
        out = static_cast<int32_t>(scaled);
    return true;
}

}  // namespace

CParInterface::CParInterface(const char* modelCode, const ParDefinition* def)
    : m_definition(def),
      m_modelCode(modelCode),
      m_minimum(def->minimum),
      m_maximum(def->maximum),
      m_decimals(def->decimals),
      m_unit(def->unit) {
    const uint16_t count = RegisterCount(*def);
    const uint32_t dflt = static_cast<uint32_t>(def->defaultValue);
    uint16_t words[2] = {0, 0};
    // The initial registers come from the definition's default value. IPv4 keeps the high half in
    // word 0, while the 32-bit number types keep the low half in word 0; GetText and SetInteger
    // use the same orders.
    switch (def->type) {
        case PAR_IPV4:
            words[0] = static_cast<uint16_t>(dflt >> 16);
            words[1] = static_cast<uint16_t>(dflt);
            break;
        case PAR_UINT16:
        case PAR_INT16:
        case PAR_HEX16:
        case PAR_LIST16:
            words[0] = static_cast<uint16_t>(dflt);
            break;
        case PAR_UINT32_HEX:
        case PAR_UINT32:
        case PAR_LIST32:
            words[0] = static_cast<uint16_t>(dflt);
            words[1] = static_cast<uint16_t>(dflt >> 16);
            break;
        default:
            break;
    }
    // Initial words are passed only for parameters of one or two registers; wider ones are given
    // nullptr.
    m_value = CParValue(def->address, count, count <= 2 ? words : nullptr, def->type == PAR_NAME);
    // Text and name parameters start with an empty string.
    if (def->type == PAR_TEXT || def->type == PAR_NAME) m_value.SetString(0, "");
}

bool CParInterface::IsStringLike() const {
    uint32_t t = Type();
    return t == PAR_TEXT || t == PAR_NAME || t == PAR_KEY128;
}

// MAC, version and other unlisted types fall to ENTRY_NONE, so they are shown but never entered.
ParEntryKind CParInterface::EntryKind() const {
    switch (Type()) {
        case PAR_LIST16:
        case PAR_LIST32:
            return ENTRY_LIST;
        case PAR_TEXT:
        case PAR_NAME:
        case PAR_IPV4:
        case PAR_UINT16:
        case PAR_INT16:
        case PAR_UINT32_HEX:
        case PAR_UINT32:
        case PAR_HEX16:
        case PAR_KEY128:
            return ENTRY_TEXT;
        case PAR_CHANNELS:
            return ENTRY_CHANNELS;
        default:
            return ENTRY_NONE;
    }
}

// The extra 0.1/p is a tenth of the last printed digit. With decimals 1 and w = 15, the value
// becomes 1.51, which prints as "1.5".
std::string CParInterface::FormatScaled(double w) const {
    const double p = Pow10(m_decimals);
    return platform::FormatC("%.*f", std::clamp(m_decimals, 0, 4), w / p + 0.1 / p);
}

std::string CParInterface::GetText() const {
    // A number the registers cannot hold is shown as the file holds it, never cut.
    if (HoldsUnfitFileValue()) return FileWordsText();
    const CParValue& v = m_value;
    auto w = [&](size_t i) { return v.Word(i); };
    switch (Type()) {
        case PAR_TEXT:
        case PAR_NAME: {
            // Register bytes may hold any data; sanitizing ensures the returned string is valid
            // UTF-8.
            std::string s = platform::SanitizeUtf8(v.GetString(0));
            return s;
        }
        case PAR_IPV4:
            return platform::FormatC("%d.%d.%d.%d", Hi(w(0)), Lo(w(0)), Hi(w(1)), Lo(w(1)));
        case PAR_UINT16:
            return m_decimals == 0 ? platform::FormatC("%d", w(0)) : FormatScaled(w(0));
        case PAR_INT16: {
            // Register 0xFFFF reads as -1 here, but as 65535 for PAR_UINT16.
            int16_t s = static_cast<int16_t>(w(0));
            return m_decimals == 0 ? platform::FormatC("%d", s) : FormatScaled(s);
        }
        case PAR_UINT32_HEX:
        case PAR_UINT32:
            // Word 1 is the high half: words {0x1170, 0x0001} read as 70000.
            return platform::FormatC("%u", (static_cast<uint32_t>(w(1)) << 16) | w(0));
        case PAR_HEX16:
            return platform::FormatC("%04X", w(0));
        case PAR_LIST16:
            return GetListText(w(0));
        case PAR_LIST32:
            // The 32 bits are passed as a signed number, so list values above 0x7FFFFFFF are
            // looked up as negatives.
            return GetListText(static_cast<int32_t>((static_cast<uint32_t>(w(1)) << 16) | w(0)));
        case PAR_KEY128: {
            std::string s;
            // Eight words of four hex digits make the 32-digit text SetKey accepts, with word 0
            // first.
            for (size_t i = 0; i < 8; ++i) s += platform::FormatC("%04X", w(i));
            return s;
        }
        case PAR_CHANNELS: {
            std::string s;
            // Zero words are empty channel slots: words {3, 0, 5} show as "3, 5".
            for (size_t i = 0; i < v.Count(); ++i) {
                if (!w(i)) continue;
                if (!s.empty()) s += ", ";
                s += platform::FormatC("%d", w(i));
            }
            return s;
        }
        case PAR_MAC64: {
            std::string s;
            for (size_t i = 0; i < 4; ++i)
                s += platform::FormatC(i ? ":%02X:%02X" : "%02X:%02X", Hi(w(i)), Lo(w(i)));
            return s;
        }
        case PAR_VERSION:
            return platform::FormatC("%d.%d.%d", w(0), w(1), w(2));
        case PAR_VERSION_HEX:
            return platform::FormatC("%x.%x.%x", w(0), w(1), w(2));
        default:
            return {};
    }
}

std::string CParInterface::GetDisplayText() const {
    std::string text = GetText();
    // Both bases are shown: 255 becomes "255 (0xFF)", and any unit is appended after that.
    if (Type() == PAR_UINT32_HEX)
        text += platform::FormatC(" (0x%X)",
                                  (static_cast<uint32_t>(m_value.Word(1)) << 16) | m_value.Word(0));
    std::string unit = GetUnitText();
    if (!unit.empty()) text += " (" + unit + ")";
    return text;
}

// Formats a bare number the way the parameter shows its register. It is used for range bounds in
// errors and for list item texts; an empty result ends GetListItems.
std::string CParInterface::FormatNumber(int64_t n) const {
    const uint32_t low32 = static_cast<uint32_t>(n);
    switch (Type()) {
        case PAR_UINT16:
            return m_decimals == 0 ? platform::FormatC("%d", static_cast<int32_t>(low32))
                                   : FormatScaled(static_cast<double>(n));
        case PAR_INT16: {
            int16_t s = static_cast<int16_t>(n);
            return m_decimals == 0 ? platform::FormatC("%d", s) : FormatScaled(s);
        }
        case PAR_UINT32_HEX:
        case PAR_UINT32:
            return platform::FormatC("%u", low32);
        case PAR_HEX16:
            return platform::FormatC("%04X", low32);
        case PAR_LIST16:
        case PAR_LIST32:
            return GetListText(static_cast<int32_t>(low32));
        default:
            return {};
    }
}

void CParInterface::CheckRange(int64_t n) const {
    // The bounds come from m_minimum and m_maximum, which SetMinimum and SetMaximum may have
    // changed since construction. The error message carries the label and both bounds as the
    // parameter would show them.
    if (n < m_minimum || n > m_maximum)
        throw CPrivateException(ERR_VALUE, CPrivateException::Key{"rangeerr"},
                                {GetLabel(), FormatNumber(m_minimum), FormatNumber(m_maximum)});
}

void CParInterface::SetText(std::string_view text) {
    // A parser that throws skips the clear below, so any kept file numbers stay in place after a
    // refused text.
    switch (Type()) {
        case PAR_TEXT:
            StoreString(text);
            break;
        case PAR_NAME:
            SetName(text);
            break;
        case PAR_IPV4:
            SetIpv4(text);
            break;
        case PAR_UINT16:
        case PAR_INT16:
        case PAR_UINT32_HEX:
        case PAR_UINT32:
            SetInteger(text);
            break;
        case PAR_HEX16:
            SetHex16(text);
            break;
        case PAR_KEY128:
            SetKey(text);
            break;
        default:
            return;  // lists, channels and the read-only kinds are not set from text
    }
    m_fileValues.clear();  // a new value replaces what the file held
}

void CParInterface::SetInteger(std::string_view text) {
    // With decimals 0, errors use "inpierr"; with decimals, they use "inperr".
    const bool wide = Type() == PAR_UINT32_HEX || Type() == PAR_UINT32;
    const char* errorKey = m_decimals == 0 ? "inpierr" : "inperr";
    int64_t number;
    if (m_decimals != 0) {
        int32_t scaled;
        if (!ParseDecimal(text, m_decimals, scaled))
            throw CPrivateException(ERR_VALUE, CPrivateException::Key{errorKey});
        number = scaled;
    } else if (wide) {
        std::string s(text);
        // A "0x" prefix switches to base 16, and strtoll accepts the prefix itself. "-0x10" stays
        // base 10 and is refused at the 'x'.
        const int base = s.starts_with("0x") || s.starts_with("0X") ? 16 : 10;
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, base);
        if (s.empty() || errno == ERANGE || end != s.c_str() + s.size() || end == s.c_str())
            throw CPrivateException(ERR_VALUE, CPrivateException::Key{errorKey});
        number = v;
    } else {
        uint32_t u = 0;
        bool overflow = false;
        size_t end = StrToUl32(text, 10, u, overflow);
        if (text.empty() || overflow || end == 0 || end != text.size())
            throw CPrivateException(ERR_VALUE, CPrivateException::Key{errorKey});
        // Narrow types reinterpret the 32-bit result as signed: "-5" becomes -5 and is stored as
        // 0xFFFB.
        number = static_cast<int32_t>(u);
    }
    CheckRange(number);
    const uint64_t bits = static_cast<uint64_t>(number);
    // Only the low 16 bits are written, plus the next 16 for wide types: 70000 is stored as words
    // {0x1170, 0x0001}.
    m_value.SetWord(0, static_cast<uint16_t>(bits));
    if (wide) m_value.SetWord(1, static_cast<uint16_t>(bits >> 16));
}

void CParInterface::SetHex16(std::string_view text) {
    uint32_t u = 0;
    bool overflow = false;
    size_t end = StrToUl32(text, 16, u, overflow);
    if (text.empty() || overflow || end == 0 || end != text.size())
        throw CPrivateException(ERR_VALUE, CPrivateException::Key{"inpherr"});
    // Cast to signed before the range check, so "FFFFFFFF" is checked as -1.
    CheckRange(static_cast<int32_t>(u));
    m_value.SetWord(0, static_cast<uint16_t>(u));
}

void CParInterface::SetIpv4(std::string_view text) {
    uint32_t address = 0;
    std::string s(text);
    const char* p = s.c_str();
    for (int octet = 0; octet < 4; ++octet) {
        if (!*p) throw CPrivateException(ERR_VALUE, CPrivateException::Key{"iperr"});
        errno = 0;
        char* end = nullptr;
        // strtol skips leading space and accepts a sign, but the 0 to 255 test refuses any
        // negative octet.
        long v = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE || v < 0 || v > 255)
            throw CPrivateException(ERR_VALUE, CPrivateException::Key{"iperr"});
        p = end;
        if (octet < 3) {
            if (*p != '.') throw CPrivateException(ERR_VALUE, CPrivateException::Key{"iperr"});
            ++p;
        } else if (*p) {
            throw CPrivateException(ERR_VALUE, CPrivateException::Key{"iperr"});
        }
        // Each octet shifts the earlier ones up a byte, so the first octet ends in the high byte
        // of word 0.
        address = address * 256 + static_cast<uint32_t>(v);
    }
    uint16_t words[2] = {static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address)};
    // The value is rebuilt as two words at its own address.
    m_value = CParValue(m_value.Address(), 2, words, false);
}

void CParInterface::SetKey(std::string_view text) {
    const auto chars = platform::DecodeUtf8(text);
    const size_t n = chars.size();
    std::string digits;
    // Only the first 32 characters are checked, so a bad character among them raises "hexerr"
    // before an overlong text raises "enckeyerr".
    for (size_t i = 0; i < std::min<size_t>(n, 32); ++i) {
        char32_t c = chars[i];
        if (c > 0x7F || !std::strchr(kHexDigits, static_cast<char>(c)) || c == 0)
            throw CPrivateException(ERR_VALUE, CPrivateException::Key{"hexerr"}, {GetLabel()});
        digits += static_cast<char>(std::toupper(static_cast<int>(c)));
    }
    // Short keys are padded with leading zeros: "1F" leaves words 0 to 6 at zero and sets word 7
    // to 0x001F.
    digits = std::string(32 - digits.size(), '0') + digits;
    // Empty text is refused here, even though padding would have produced all zeros.
    if (n == 0 || n > 32)
        throw CPrivateException(ERR_VALUE, CPrivateException::Key{"enckeyerr"}, {GetLabel()});
    uint16_t words[8];
    for (size_t k = 0; k < 8; ++k)
        words[k] =
            static_cast<uint16_t>(std::strtoul(digits.substr(4 * k, 4).c_str(), nullptr, 16));
    m_value = CParValue(m_value.Address(), 8, words, false);
}

void CParInterface::SetName(std::string_view text) {
    // Each decoded character must be one of kNameChars; any other character, including a zero or a
    // non-ASCII one, raises "strerr".
    for (char32_t c : platform::DecodeUtf8(text)) {
        if (c == 0 || c > 0x7F || !std::strchr(kNameChars, static_cast<char>(c)))
            throw CPrivateException(ERR_VALUE, CPrivateException::Key{"strerr"},
                                    {GetLabel(), m_definition->maximum});
    }
    // Plain characters only, so one byte each: the limit is said in characters.
    if (static_cast<int64_t>(text.size()) > m_definition->maximum)
        throw CPrivateException(CPrivateException::Key{"nametoolong"},
                                {GetLabel(), m_definition->maximum});
    StoreString(text);
}

void CParInterface::StoreString(std::string_view text) {
    // The registers hold bytes up to the first zero; a typed zero would cut the text silently.
    std::string_view bytes = text.substr(0, text.find('\0'));
    // The limit counts bytes, so multi-byte UTF-8 characters in PAR_TEXT use up more than one unit
    // each.
    if (static_cast<int64_t>(bytes.size()) > m_definition->maximum)
        throw CPrivateException(ERR_VALUE, CPrivateException::Key{"toolongerr"},
                                {GetLabel(), m_definition->maximum});
    m_value.SetString(0, bytes);
}

// The number is stored as raw words for 16-bit and list types only. Any other type, including
// PAR_UINT32, returns unchanged and keeps its file numbers.
void CParInterface::SetNumber(int32_t n) {
    const uint32_t u = static_cast<uint32_t>(n);
    switch (Type()) {
        case PAR_UINT16:
        case PAR_INT16:
        case PAR_HEX16:
        case PAR_LIST16:
            m_value.SetWord(0, static_cast<uint16_t>(u));
            break;
        case PAR_LIST32:
            m_value.SetWord(0, static_cast<uint16_t>(u));
            m_value.SetWord(1, static_cast<uint16_t>(u >> 16));
            break;
        default:
            return;
    }
    m_fileValues.clear();
}

void CParInterface::SetValue(const CParValue& value) {
    // Keep the parameter's own address and size: a holder of another size never reshapes it.
    for (size_t i = 0; i < m_value.Count(); ++i) m_value.SetWord(i, value.Word(i));
    m_fileValues.clear();
}

void CParInterface::KeepFileValue(size_t k, int64_t value) {
    // Registers outside the value are ignored. A second number for the same register replaces the
    // first, so each register keeps at most one number.
    if (k >= m_value.Count()) return;
    std::erase_if(m_fileValues, [k](const auto& kept) { return kept.first == k; });
    m_fileValues.emplace_back(k, value);
}

int64_t CParInterface::FileWord(size_t k) const {
    for (const auto& [at, value] : m_fileValues)
        if (at == k) return value;
    return m_value.Word(k);
}

// With registers {5, 7} and a kept (1, 70000), the text is "5 70000".
std::string CParInterface::FileWordsText() const {
    std::string text;
    for (size_t k = 0; k < m_value.Count(); ++k) {
        if (!text.empty()) text += ' ';
        text += platform::FormatC("%lld", static_cast<long long>(FileWord(k)));
    }
    return text;
}

std::string CParInterface::GetLabel() const {
    // Without a definition the label is empty.
    return m_definition ? g_resources.GetParameterText(m_modelCode, m_definition->key)
                        : std::string();
}

std::string CParInterface::GetUnitText() const {
    const char* key = UnitKey(m_unit);
    return key ? g_resources.GetMessageText(key) : std::string();
}

std::string CParInterface::GetListText(int64_t value) const {
    // Without a list key the text is empty, which ends GetListItems after its first position.
    if (!m_definition || !m_definition->listKey) return {};
    return g_resources.GetListItemText(m_modelCode, m_definition->listKey, value);
}

int32_t CParInterface::GetListValue(int position) const {
    // Non-list types map each position to itself. A list parameter without a key gives -1, whose
    // text is empty.
    if (Type() != PAR_LIST16 && Type() != PAR_LIST32) return position;
    if (!m_definition->listKey) return -1;
    return g_resources.GetListItemValue(m_modelCode, m_definition->listKey, position);
}

std::vector<ListItem> CParInterface::GetListItems() const {
    std::vector<ListItem> items;
    // A bound on a language file that would list without end.
    constexpr int kMaxListItems = 1000;
    for (int position = 0; position < kMaxListItems; ++position) {
        const int32_t value = GetListValue(position);
        std::string text = FormatNumber(value);
        // The first position whose number formats as empty ends the list.
        if (text.empty()) break;
        items.push_back({value, std::move(text)});
    }
    return items;
}

ChannelRange CParInterface::GetChannelRange() const {
    // Minimum 0x00100001 gives channels 1 to 16. Room is the register count, capped at 10.
    return {static_cast<int>(m_minimum & 0xFFFF), static_cast<int>((m_minimum >> 16) & 0xFFFF),
            std::min<size_t>(m_value.Count(), 10)};
}
