/*
 * Turns the tool's results into output text: JSON strings and objects for a model's parameters,
 * traffic statistics and serial ports, and the plain rows printed on a terminal. Text from outside
 * goes through Safe for terminal lines and Quote for JSON. The Run printers choose JSON or text by
 * the json option. PrintModel and PrintPoll both end in ParametersJson or PrintRows, and those two
 * mark each parameter that CheckValues rejects. CTrafficWriter writes traffic lines to the error
 * stream or to a descriptor it owns, and stops writing after the first failed write.
 */
#include "tools/cli/cli_output.h"

#include <unistd.h>

#include <ctime>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "app/resource_database.h"
#include "model/dev_types.h"
#include "model/model_listing.h"
#include "model/value_check.h"
#include "platform/text.h"
#include "tools/cli/cli_run.h"

namespace cli {

using platform::FormatC;

std::string Safe(std::string_view text) {
    return platform::EscapeControls(text);
}

std::string Quote(std::string_view text) {
    std::string q = "\"";
    // The loop variable is unsigned char so that bytes of 0x80 and above compare above 0x20
    // instead of as negative values.
    for (unsigned char c : platform::SanitizeUtf8(text)) {
        switch (c) {
            case '"':
                q += "\\\"";
                break;
            case '\\':
                q += "\\\\";
                break;
            case '\n':
                q += "\\n";
                break;
            case '\r':
                q += "\\r";
                break;
            case '\t':
                q += "\\t";
                break;
            default:
                if (c < 0x20)
                    q += FormatC("\\u%04x", c);
                else
                    q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

const char* Bool(bool b) {
    return b ? "true" : "false";
}

// First marks every index that CheckValues reports, then walks the model once. A PAR_GROUP row
// emits nothing and only sets the current group name, so each later parameter carries the last
// heading before it, or an empty string before any heading.
std::string ParametersJson(const CDevInterface& model) {
    std::vector<bool> valid(static_cast<size_t>(model.Count()), true);
    for (const ValueProblem& problem : CheckValues(model))
        valid[static_cast<size_t>(problem.index)] = false;
    std::string json = "[";
    std::string group;
    bool first = true;
    for (int i = 0; i < model.Count(); ++i) {
        const CParInterface& p = model.At(i);
        if (p.Type() == PAR_GROUP) {
            group = p.GetLabel();
            continue;
        }
        std::string registers;
        // The value's file words joined by commas: two words 5 and 0 give [5,0], and a value
        // without words gives [].
        for (size_t k = 0; k < p.Value().Count(); ++k) {
            if (!registers.empty()) registers += ',';
            registers += std::to_string(p.FileWord(k));  // as a file holds it, never cut
        }
        // Group rows leave through continue before this point, so a comma precedes every object
        // but the first.
        json += first ? "" : ",";
        first = false;
        json += FormatC("{\"index\":%d,\"key\":", i) + Quote(p.Key()) +
                ",\"label\":" + Quote(p.GetLabel()) + ",\"group\":" + Quote(group) +
                ",\"text\":" + Quote(model.AdjustText(i, p.GetDisplayText())) +
                FormatC(",\"address\":%u,\"registers\":[", p.Value().Address()) + registers +
                "],\"locked\":" + Bool(model.IsLocked(i)) +
                ",\"readonly\":" + Bool((p.Flags() & PARF_READONLY) != 0) +
                ",\"valid\":" + Bool(valid[static_cast<size_t>(i)]) + "}";
    }
    return json + "]";
}

// The writer that only uses the error stream keeps m_fd at -1 and closes nothing.
CTrafficWriter::~CTrafficWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

void CTrafficWriter::OnTraffic(const modbus::TrafficEntry& entry) {
    // The whole line, newline included, is built first so that it goes out in one write.
    const std::string line = modbus::FormatTrafficLine(entry) + '\n';
    if (m_fd < 0) {
        m_err << line << std::flush;
        return;
    }
    // After one failed write, later entries are dropped and the error is reported only once.
    if (m_failed) return;
    // A nonzero result is the error code, which is passed to the message formatter.
    if (const int error = WriteAll(m_fd, line.data(), line.size())) {
        m_failed = true;
        m_err << g_resources.Message("cli.trafficerr",
                                     {Safe(m_path), CMessageFormatter(error).Text()})
              << std::endl;
    }
}

std::string StatisticsJson(const modbus::TrafficStatistics& s) {
    // Each counter is cast to unsigned long long to match %llu, whatever its declared width. The
    // times are printed with one decimal.
    std::string json = FormatC(
        "{\"requests\":%llu,\"replies\":%llu,\"timeouts\":%llu,\"checksumErrors\":%llu,"
        "\"exceptions\":%llu,\"retries\":%llu,\"invalidReplies\":%llu,"
        "\"meanResponseMs\":%.1f,\"maxResponseMs\":%.1f,\"lastGoodReply\":",
        static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.replies),
        static_cast<unsigned long long>(s.timeouts),
        static_cast<unsigned long long>(s.checksumErrors),
        static_cast<unsigned long long>(s.exceptions), static_cast<unsigned long long>(s.retries),
        static_cast<unsigned long long>(s.invalidReplies), s.MeanResponseMs(), s.MaxResponseMs());
    // Zero means no good reply has been recorded, and gives JSON null instead of a timestamp.
    json += s.lastGoodReplyWallUs > 0 ? Quote(modbus::IsoTimestamp(s.lastGoodReplyWallUs)) : "null";
    return json + "}";
}

std::string Run::PortJson(const ComPortEntry& e) {
    std::string json = "{\"path\":" + Quote(e.path) + ",\"name\":" + Quote(e.displayName);
    // Keys and fields in one table. All seven are always emitted as strings, empty or not.
    const std::pair<const char*, const std::string*> fields[] = {{"device", &e.device},
                                                                 {"byId", &e.byId},
                                                                 {"vendorId", &e.vendorId},
                                                                 {"productId", &e.productId},
                                                                 {"manufacturer", &e.manufacturer},
                                                                 {"product", &e.product},
                                                                 {"serial", &e.serial}};
    for (const auto& [name, value] : fields)
        json += std::string(",\"") + name + "\":" + Quote(*value);
    return json + ",\"virtual\":" + Bool(e.isVirtual) + "}";
}

void Run::PrintPort(const ComPortEntry& e, char change) {
    if (m_o.json) {
        // Any change character other than '+' is reported as "removed".
        m_env.out << "{\"event\":" << (change == '+' ? "\"added\"" : "\"removed\"")
                  << ",\"port\":" << PortJson(e) << "}\n";
        return;
    }
    // The + or - prefix appears only while watching, so a one-shot listing starts each line with
    // the path.
    if (m_o.watch) m_env.out << change << ' ';
    const std::string identity = PortIdentityLine(e);
    m_env.out << Safe(e.path) << '\t' << Safe(e.displayName)
              << (identity.empty() ? "" : "\t" + Safe(identity)) << '\n';
}

void Run::PrintStatistics(const modbus::TrafficStatistics& stats) {
    if (m_o.json)
        m_env.out << StatisticsJson(stats) << std::endl;
    else
        m_env.out << modbus::StatisticsText(stats) << std::endl;
}

void Run::PrintRows(const CDevInterface& model) {
    // Problems indexed by parameter index. The pointers point into problems, which lives until the
    // function returns.
    std::vector<const ValueProblem*> problemOf(static_cast<size_t>(model.Count()), nullptr);
    const std::vector<ValueProblem> problems = CheckValues(model);
    for (const ValueProblem& problem : problems)
        problemOf[static_cast<size_t>(problem.index)] = &problem;
    for (const ModelRow& row : ListModel(model)) {
        if (row.group) {
            m_env.out << '[' << Safe(row.label) << "]\n";
            continue;
        }
        const ValueProblem* problem = problemOf[static_cast<size_t>(row.index)];
        // A list value without an entry has no text of its own: the raw value stands in.
        const std::string text = row.text.empty() && problem ? problem->value : row.text;
        m_env.out << "  " << Safe(row.label);
        if (m_o.keys) m_env.out << " [" << model.At(row.index).Key() << ']';
        // The space is written only when there is text, so an empty value prints as "label:" with
        // nothing after it.
        m_env.out << ':' << (text.empty() ? "" : " ") << Safe(text);
        if (problem) m_env.out << "  " << Safe(g_resources.Message("val.mark", {problem->allowed}));
        m_env.out << '\n';
    }
}

void Run::PrintModel(const CDevInterface& model) {
    const CDevType types;
    // The entry is used only for the long name in the text heading. JSON output leaves it out.
    const int entry = types.FindEntry(model.TypeCode(), model.Version());
    if (m_o.json) {
        m_env.out << FormatC("{\"typeCode\":%u,\"version\":", model.TypeCode())
                  << Quote(VersionText(model.Version()))
                  << ",\"modelCode\":" << Quote(model.ModelCode())
                  << ",\"parameters\":" << ParametersJson(model) << "}\n";
        return;
    }
    m_env.out << g_resources.Message("cli.modelhead",
                                     {types.LongName(entry), std::string(model.ModelCode()),
                                      int32_t{model.TypeCode()}, VersionText(model.Version())})
              << '\n';
    PrintRows(model);
}

void Run::PrintPoll(const CDevInterface& model) {
    if (m_o.json) {
        // Each poll is one JSON line, flushed by endl, so a reader that goes line by line sees it
        // at once.
        m_env.out << FormatC("{\"typeCode\":%u,\"time\":", model.TypeCode()) << Quote(Now())
                  << ",\"parameters\":" << ParametersJson(model) << "}" << std::endl;
        return;
    }
    m_env.out << "--- " << Now() << " ---\n";
    PrintRows(model);
    m_env.out << std::flush;
}

std::string Run::Now() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, not a shared static one. The result is local time
    // such as 2024-01-31 09:05:07, 19 characters, which fits the 32-byte buffer.
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace cli
