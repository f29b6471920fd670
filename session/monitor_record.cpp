/*
 * Records monitor polls in CSV. A header holds "time" and one column per recorded parameter, and
 * each poll adds one line stamped with its UTC time. AddPoll builds the header from the model and
 * reopens the file when it differs from the current one. Reopening takes the chosen path, or the
 * first numbered file beside it that is empty or already starts with that header. AddFailedPoll
 * writes the time and empty cells, and only while a file is open. Every line is flushed at once; a
 * failed write closes the file and throws "rec.openerr" with the path and the system's error text.
 */
#include "session/monitor_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "model/dev_interface.h"
#include "platform/text.h"

namespace {

// Operations are commands the user sends, groups are headings: neither is a reading.
bool IsRecorded(const CParInterface& p) {
    return p.Type() != PAR_GROUP && !(p.Flags() & PARF_OPERATION);
}

// Quoted only when needed, with inner quotes doubled: a"b,c becomes "a""b,c".
std::string Quoted(const std::string& cell) {
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string q = "\"";
    for (char c : cell) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + '"';
}

std::string Cell(const CDevInterface& model, int index) {
    const CParInterface& p = model.At(index);
    // Numbers are printed with the parameter's decimals, and none when that count is negative: raw
    // 1234 with 2 decimals gives "12.34".
    if (std::optional<double> n = MonitorNumber(p))
        return platform::FormatC("%.*f", std::max(0, p.Decimals()), *n);
    return Quoted(model.AdjustText(index, p.GetText()));
}

std::string FirstLine(const std::string& path) {
    // Read in binary and the '\r' is removed by hand, so a file with CRLF line ends still matches
    // the header.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (in) std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool FileHasData(const std::string& path) {
    // Opened at the end, so the position is the size. A missing or empty file counts as having no
    // data.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in && in.tellg() > 0;
}

// "f.csv" -> "f-2.csv"; a name without extension gets the suffix at its end.
std::string Numbered(const std::string& path, int n) {
    // A dot at position 0, or just after the last slash, starts a hidden name and is not an
    // extension. A dot before the last slash belongs to a folder. So ".rec" gives ".rec-2" and
    // "a.d/log" gives "a.d/log-2".
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string suffix = platform::FormatC("-%d", n);
    if (!hasExtension) return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

}  // namespace

std::optional<double> MonitorNumber(const CParInterface& p) {
    const CParValue& v = p.Value();
    double n;
    switch (p.Type()) {
        case PAR_UINT16:
            n = v.Word(0);
            break;
        case PAR_INT16:
            n = static_cast<int16_t>(v.Word(0));
            break;
        case PAR_UINT32:
            // Word 0 is the low half and word 1 the high half: 0x0002 and 0x0001 give 65538.
            n = static_cast<double>((static_cast<uint32_t>(v.Word(1)) << 16) | v.Word(0));
            break;
        default:
            return std::nullopt;
    }
    // Raw 235 with one decimal gives 23.5.
    return p.Decimals() > 0 ? n / std::pow(10.0, p.Decimals()) : n;
}

CMonitorRecorder::CMonitorRecorder(std::string path) : m_path(std::move(path)), m_current(m_path) {}

CMonitorRecorder::~CMonitorRecorder() {
    Close();
}

std::string CMonitorRecorder::FormatTime(MonitorClock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Rounds toward minus infinity, so the millisecond part stays between 0 and 999. For example,
    // -1 ms gives second -1 and 999 ms, and 1500 ms gives second 1 and 500 ms.
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return platform::FormatC("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                             static_cast<int>(ms - static_cast<long long>(seconds) * 1000));
}

std::string CMonitorRecorder::Header(const CDevInterface& model) {
    std::string header = "time";
    for (int i = 0; i < model.Count(); ++i) {
        const CParInterface& p = model.At(i);
        if (!IsRecorded(p)) continue;
        std::string column = p.Key();
        const std::string unit = p.GetUnitText();
        if (!unit.empty()) column += " [" + unit + "]";
        header += ',' + Quoted(column);
    }
    return header;
}

std::string CMonitorRecorder::Line(const CDevInterface& model, MonitorClock::time_point when) {
    std::string line = FormatTime(when);
    for (int i = 0; i < model.Count(); ++i)
        if (IsRecorded(model.At(i))) line += ',' + Cell(model, i);
    return line;
}

void CMonitorRecorder::AddPoll(const CDevInterface& model, MonitorClock::time_point when) {
    const std::string header = Header(model);
    // A different header, for example from another device type, ends the current file and looks
    // for a matching one.
    if (!m_file || header != m_header) Open(header);
    Write(Line(model, when));
}

void CMonitorRecorder::AddFailedPoll(MonitorClock::time_point when) {
    if (!m_file) return;
    // One comma per data column keeps the cell count of the header. "time,a,b" has two commas, so
    // the line is the time followed by ",,".
    Write(FormatTime(when) + std::string(static_cast<size_t>(m_columns), ','));
}

void CMonitorRecorder::Open(const std::string& header) {
    Close();
    // The chosen file, or the first numbered one beside it whose columns are these (or that is
    // still empty): a recording never mixes the columns of two device types.
    std::string path;
    bool append = false;
    // For example, when f.csv holds other columns and f-2.csv does not exist, f-2.csv is started
    // with the header.
    for (int n = 1;; ++n) {
        path = n == 1 ? m_path : Numbered(m_path, n);
        if (!FileHasData(path)) break;
        if (FirstLine(path) == header) {
            append = true;
            break;
        }
    }
    // A pipe, a device or a folder is refused at once: a recording is a file.
    std::FILE* file = nullptr;
    try {
        const int fd = OpenRegularForWriting(path, true, FileAccess::Shared);
        file = ::fdopen(fd, "ab");
        if (!file) {
            // errno is taken before close, which could change it.
            const int error = errno;
            ::close(fd);
            throw CPrivateException(CMessageFormatter(error));
        }
    } catch (const CPrivateException& e) {
        // Every open failure is reported with the path tried and the underlying message.
        throw CPrivateException(ERR_FILE, CPrivateException::Key{"rec.openerr"},
                                {path, e.Message()});
    }
    m_file = file;
    m_current = path;
    m_header = header;
    m_columns = 0;
    // The column count is the number of commas in the header.
    for (char c : header) m_columns += c == ',';
    m_lines = 0;
    if (!append) {
        // The line count is of data lines: the header is not one.
        Write(header);
        // Write counted the header line, so the count is set back to zero.
        m_lines = 0;
    }
}

void CMonitorRecorder::Write(const std::string& line) {
    const std::string text = line + "\n";
    // Flushed after every line, so each poll is in the file as soon as it is added.
    if (std::fputs(text.c_str(), m_file) < 0 || std::fflush(m_file) != 0) {
        const int error = errno;
        Close();
        throw CPrivateException(ERR_FILE, CPrivateException::Key{"rec.openerr"},
                                {m_current, CMessageFormatter(error).Text()});
    }
    ++m_lines;
}

void CMonitorRecorder::Close() {
    // The pointer is nulled, so a second call, including the one from the destructor, does
    // nothing.
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
}
