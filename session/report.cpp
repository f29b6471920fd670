/*
 * Builds a settings report for a model as HTML or as CSV, both from the same content. That content
 * is the identification facts, an optional verification section with its differences, then every
 * parameter with its group headings. Values of the PAR_KEY128 type appear only as a fingerprint
 * unless includeKey is set. ReadDeviceInfo and PortText gather facts for ReportData from the
 * device and from the connection settings. ReportHoldsKey tells whether a report would show the
 * key in clear.
 */
#include "session/report.h"

#include <functional>

#include "app/private_exception.h"
#include "app/resource_database.h"
#include "modbus/modbus_interface.h"
#include "model/dev_types.h"
#include "platform/text.h"
#include "session/device_session.h"
#include "session/key_fingerprint.h"

namespace {

using platform::FormatArg;
using platform::FormatC;

// The made time is shown twice, as local time with the zone name and as UTC.
std::string TimeText(std::time_t t, bool utc) {
    std::tm parts{};
    if (utc)
        gmtime_r(&t, &parts);
    else
        localtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, utc ? "%Y-%m-%d %H:%M:%S UTC" : "%Y-%m-%d %H:%M:%S %Z",
                  &parts);
    return text;
}

// The report's content once, for both formats: labelled facts, then rows of parameters.
struct Fact {
    std::string label;
    std::string value;
};
struct ParameterRow {
    bool group;
    std::string label, key, value, unit;
};

std::vector<Fact> Identification(const ReportData& r) {
    const CDevInterface& m = *r.model;
    const CDevType types;
    // The table entry for this type and version gives the long model name.
    const int entry = types.FindEntry(m.TypeCode(), m.Version());
    std::vector<Fact> facts = {
        {g_resources.Message("report.made"),
         TimeText(r.made, false) + " / " + TimeText(r.made, true)},
        {g_resources.Message("report.program"), r.program},
    };
    // Port and source rows appear only when they were given.
    if (!r.port.empty()) facts.push_back({g_resources.Message("report.port"), r.port});
    if (!r.source.empty()) facts.push_back({g_resources.Message("report.source"), r.source});
    facts.push_back(
        {g_resources.Message("report.model"), types.LongName(entry) + " (" + m.ModelCode() + ")"});
    facts.push_back({g_resources.Message("report.typecode"), FormatC("%u", m.TypeCode())});
    // With device data, the firmware, serial and any MAC come from the device; without it, only
    // the model's version is shown.
    if (r.device) {
        facts.push_back({g_resources.Message("report.firmware"), r.device->firmware});
        facts.push_back({g_resources.Message("report.serial"), r.device->serial});
        if (!r.device->mac.empty())
            facts.push_back({g_resources.Message("report.mac"), r.device->mac});
    } else {
        facts.push_back({g_resources.Message("report.version"), VersionText(m.Version())});
    }
    return facts;
}

std::string HiddenKey(const CParValue& key) {
    return g_resources.Message("report.keyhidden", {KeyFingerprint(key.Words())});
}

// A value as the report shows it: the network key only by its fingerprint, unless asked for.
std::string ValueText(const CDevInterface& m, int i, bool includeKey) {
    const CParInterface& p = m.At(i);
    if (p.Type() == PAR_KEY128 && !includeKey) return HiddenKey(p.Value());
    return m.AdjustText(i, p.GetText());
}

// The same for a text of the key that the read-back found.
std::string KeyDifferenceText(const CParInterface& p, const std::string& text, bool includeKey) {
    if (p.Type() != PAR_KEY128 || includeKey) return text;
    // A copy is parsed, so the model's own parameter is left unchanged.
    CParInterface parsed = p;
    try {
        parsed.SetText(text);
    } catch (const CPrivateException&) {
        // A text that is no valid key shows "?" instead of a fingerprint.
        return g_resources.Message("report.keyhidden",
                                   {std::string("?")});  // no key at all: nothing to hide
    }
    return HiddenKey(parsed.Value());
}

std::vector<ParameterRow> Parameters(const CDevInterface& m, bool includeKey) {
    std::vector<ParameterRow> rows;
    for (int i = 0; i < m.Count(); ++i) {
        const CParInterface& p = m.At(i);
        // A group row has a label and key but no value or unit.
        if (p.Type() == PAR_GROUP)
            rows.push_back({true, p.GetLabel(), p.Key(), {}, {}});
        else
            rows.push_back(
                {false, p.GetLabel(), p.Key(), ValueText(m, i, includeKey), p.GetUnitText()});
    }
    return rows;
}

std::string VerificationSummary(const VerifyResult& v) {
    // A pass shows the number of compared parameters; a failure shows the number of differences
    // and the number compared.
    return v.Passed() ? g_resources.Message("report.verifyok", {int32_t{v.compared}})
                      : g_resources.Message(
                            "report.verifyfail",
                            {static_cast<int32_t>(v.differences.size()), int32_t{v.compared}});
}

// ---- HTML ----

std::string Html(std::string_view text) {
    std::string out;
    // Sanitized first, then the five HTML special characters are escaped: a<b becomes a&lt;b.
    for (char c : platform::SanitizeUtf8(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Table attributes as well as CSS: the PDF writer's HTML engine reads the attributes.
constexpr const char* kTable =
    "<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\">";

constexpr const char* kStyle =
    "@page{size:A4;margin:14mm}"
    "body{font-family:'DejaVu Sans',Arial,sans-serif;font-size:9pt;color:#000}"
    "h1{font-size:15pt;margin:0 0 6pt 0}"
    "h2{font-size:11pt;margin:10pt 0 3pt 0}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #999;padding:2pt 4pt;text-align:left;vertical-align:top}"
    "th{background-color:#e8e8e8}"
    "tr.group td{background-color:#f2f2f2;font-weight:bold}"
    "td.fact{width:30%}"
    ".ok{color:#006400;font-weight:bold}.fail{color:#b00000;font-weight:bold}"
    "tr{page-break-inside:avoid}";

}  // namespace

DeviceInfo ReadDeviceInfo(CModbusInterface& master) {
    // PollMonitor opens and closes the master itself; its errors reach the caller.
    std::unique_ptr<CDevInterface> monitor = PollMonitor(master);
    DeviceInfo info;
    const auto text = [&](const char* key) {
        // A key the monitor model does not have gives an empty text.
        const int i = monitor->IndexOf(key);
        return monitor->Is(i, key) ? monitor->AdjustText(i, monitor->At(i).GetText())
                                   : std::string();
    };
    info.firmware = text("firmver");
    info.serial = text("serial");
    info.mac = text("mac");
    return info;
}

std::string PortText(const ComSettings& settings) {
    // TCP shows host:port, UDP shows "UDP" and the target MAC, and every other link shows the
    // serial port name.
    switch (TraitsOfMode(settings.Mode).link) {
        case ModeTraits::NETWORK_TCP:
            return settings.ServerAddress + ":" + settings.ServicePort;
        case ModeTraits::NETWORK_UDP:
            return "UDP " + MacToText(settings.TargetMac);
        default:
            return settings.COMPortName;
    }
}

bool ReportHoldsKey(const ReportData& r) {
    // True only when the key was asked for and the model has a key parameter.
    if (!r.includeKey || !r.model) return false;
    for (int i = 0; i < r.model->Count(); ++i)
        if (r.model->At(i).Type() == PAR_KEY128) return true;
    return false;
}

std::string ReportHtml(const ReportData& r) {
    const std::string title = g_resources.Message("report.title");
    std::string h = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Html(title) +
                    "</title><style>" + kStyle + "</style></head><body>\n<h1>" + Html(title) +
                    "</h1>\n" + kTable + "\n";
    for (const Fact& f : Identification(r))
        h += "<tr><td class=\"fact\"><b>" + Html(f.label) + "</b></td><td>" + Html(f.value) +
             "</td></tr>\n";
    h += "</table>\n";

    if (r.verification) {
        const VerifyResult& v = *r.verification;
        h += "<h2>" + Html(g_resources.Message("report.verify")) + "</h2>\n<p class=\"" +
             (v.Passed() ? "ok" : "fail") + "\">" + Html(VerificationSummary(v)) + "</p>\n";
        // The table of differences appears only when verification failed; a pass shows just the
        // summary.
        if (!v.Passed()) {
            h += std::string(kTable) + "\n<tr><th>" +
                 Html(g_resources.Message("report.parameter")) + "</th><th>" +
                 Html(g_resources.Message("report.written")) + "</th><th>" +
                 Html(g_resources.Message("report.held")) + "</th></tr>\n";
            for (const VerifyDifference& d : v.differences) {
                // d.index refers to a parameter of the report's model.
                const CParInterface& p = r.model->At(d.index);
                h += "<tr><td>" + Html(p.GetLabel()) + "</td><td>" +
                     Html(KeyDifferenceText(p, d.written, r.includeKey)) + "</td><td>" +
                     Html(KeyDifferenceText(p, d.held, r.includeKey)) + "</td></tr>\n";
            }
            h += "</table>\n";
        }
    }

    h += "<h2>" + Html(g_resources.Message("report.params")) + "</h2>\n" + kTable + "\n<tr><th>" +
         Html(g_resources.Message("report.parameter")) + "</th><th>" +
         Html(g_resources.Message("report.value")) + "</th><th>" +
         Html(g_resources.Message("report.unit")) + "</th></tr>\n";
    for (const ParameterRow& row : Parameters(*r.model, r.includeKey)) {
        if (row.group)
            h += "<tr class=\"group\"><td colspan=\"3\" bgcolor=\"#f2f2f2\"><b>" + Html(row.label) +
                 "</b></td></tr>\n";
        else
            h += "<tr><td>" + Html(row.label) + "</td><td>" + Html(row.value) + "</td><td>" +
                 Html(row.unit) + "</td></tr>\n";
    }
    return h + "</table>\n</body></html>\n";
}

namespace {

std::string Csv(std::string_view text) {
    // Every cell is quoted, with inner quotes doubled: a"b becomes "a""b".
    std::string out = "\"";
    for (char c : platform::SanitizeUtf8(text)) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvLine(std::initializer_list<std::string_view> cells) {
    std::string line;
    for (std::string_view c : cells) {
        if (!line.empty()) line += ',';
        line += Csv(c);
    }
    line += "\r\n";  // appended, not added: GCC 12 warns of a false overlap in s + "..."
    return line;
}

}  // namespace

std::string ReportCsv(const ReportData& r) {
    // One table: section, item, key, value, unit; the first line names the columns.
    std::string csv =
        CsvLine({g_resources.Message("report.section"), g_resources.Message("report.parameter"),
                 "key", g_resources.Message("report.value"), g_resources.Message("report.unit")});
    const std::string device = g_resources.Message("report.title");
    // Identification rows fall under the report title, with empty key and unit cells.
    for (const Fact& f : Identification(r)) csv += CsvLine({device, f.label, "", f.value, ""});
    if (r.verification) {
        const VerifyResult& v = *r.verification;
        const std::string section = g_resources.Message("report.verify");
        // One summary row, then one row per difference. The written and held texts are joined
        // through "report.csvdiff".
        csv += CsvLine(
            {section, g_resources.Message("report.verify"), "", VerificationSummary(v), ""});
        for (const VerifyDifference& d : v.differences) {
            const CParInterface& p = r.model->At(d.index);
            csv += CsvLine({section, p.GetLabel(), p.Key(),
                            g_resources.Message("report.csvdiff",
                                                {KeyDifferenceText(p, d.written, r.includeKey),
                                                 KeyDifferenceText(p, d.held, r.includeKey)}),
                            ""});
        }
    }
    std::string group;
    // A group heading gives no row of its own. Its label becomes the section of the rows after it,
    // and rows before the first group get an empty section.
    for (const ParameterRow& row : Parameters(*r.model, r.includeKey)) {
        if (row.group)
            group = row.label;
        else
            csv += CsvLine({group, row.label, row.key, row.value, row.unit});
    }
    return csv;
}
