/*
 * Carries out the file-side commands diff, report, new, show and set, and each returns a process
 * exit code. A model comes from a file through Load, or from the device through ReadDevice or a
 * Modbus master. It leaves through Save or WriteReport. Set sends each KEY=VALUE through Assign,
 * which checks the key, then picks list, channel or plain-text entry by the parameter's entry
 * kind. These methods index into operands whose count CheckOperands has already enforced.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "app/resource_database.h"
#include "model/dev_types.h"
#include "model/model_listing.h"
#include "platform/text.h"
#include "session/device_session.h"
#include "session/report.h"
#include "tools/cli/cli_run.h"

namespace cli {

using platform::FormatC;

// Either side may be the device, given as an empty string from DiffSides, or a file. Both sides
// must share a type code and resolve to the same type-table entry for their versions, so that the
// listed rows line up. Otherwise it stops with EXIT_DEVICE when --device was given, and EXIT_FILE
// when it was not.
int Run::Diff() {
    const std::vector<std::string> sides = m_o.DiffSides();
    std::unique_ptr<CDevInterface> models[2];
    for (size_t k = 0; k < 2; ++k) {
        // Each side is loaded in turn, and the first failing load returns its code before anything
        // is compared.
        const int rc = sides[k].empty() ? ReadDevice(models[k]) : Load(sides[k], models[k]);
        if (rc) return rc;
    }
    const CDevInterface &a = *models[0], &b = *models[1];
    const CDevType types;
    if (a.TypeCode() != b.TypeCode() ||
        types.FindEntry(a.TypeCode(), a.Version()) != types.FindEntry(b.TypeCode(), b.Version())) {
        Err() << g_resources.Message("diffdev") << '\n';
        return m_o.device ? EXIT_DEVICE : EXIT_FILE;
    }
    // Rows are matched by position, so the same type entry must yield the same row order; the loop
    // stops at the shorter list.
    const std::vector<ModelRow> rowsA = ListModel(a), rowsB = ListModel(b);
    std::string group, text, json;
    bool groupShown = false;
    int differences = 0;
    for (size_t r = 0; r < rowsA.size() && r < rowsB.size(); ++r) {
        const ModelRow &ra = rowsA[r], &rb = rowsB[r];
        // A group row only sets the heading for the rows after it. The heading prints once, just
        // before the first differing row under it, so a group with no differences prints nothing.
        if (ra.group) {
            group = ra.label;
            groupShown = false;
            continue;
        }
        if (ra.text == rb.text) continue;
        ++differences;
        // The key is taken from model a at the row's index; the label and group also come from
        // side a.
        const char* key = a.At(ra.index).Key();
        if (!groupShown && !group.empty()) text += "[" + group + "]\n";
        groupShown = true;
        text += "  " + ra.label + " [" + key + "]: " + ra.text + " \u2192 " + rb.text + "\n";
        // Commas go only between objects, so no differences gives "[]".
        if (!json.empty()) json += ',';
        json += "{\"key\":" + Quote(key) + ",\"label\":" + Quote(ra.label) +
                ",\"group\":" + Quote(group) + ",\"a\":" + Quote(ra.text) +
                ",\"b\":" + Quote(rb.text) + "}";
    }
    if (m_o.json)
        m_env.out << "[" << json << "]\n";
    else
        m_env.out << text;
    // Scripts can tell from the exit code whether anything differed: EXIT_DIFFERENT for one or
    // more changed rows.
    return differences ? EXIT_DIFFERENT : EXIT_SUCCESS_CODE;
}

// Writability of -o is checked first, so a bad output path fails before any slow device transfer.
// From the device it connects, uploads with progress, then reads device info; from a file it loads
// the single operand.
int Run::Report() {
    if (int rc = CheckWritable(m_o.output)) return rc;
    std::unique_ptr<CDevInterface> model;
    ReportData data;
    if (m_o.device) {
        const std::unique_ptr<CModbusInterface> line = NewMaster();
        CModbusInterface& master = *line;
        if (int rc = Connect(master)) return rc;
        // The transfer counts as successful when ReadFromDevice returned a model.
        if (int rc = Transfer("uploading", [&](TransferProgress& progress) {
                model = ReadFromDevice(master, progress);
                return model != nullptr;
            }))
            return rc;
        // Errors from the device link raised while building the report or reading device info
        // become a device-error exit code.
        try {
            data = ReportOf(*model, PortText(m_settings), g_resources.Message("report.fromdevice"));
            data.device = ReadDeviceInfo(master);
        } catch (const CPrivateException& e) {
            return DeviceError(e, g_resources.Message("comerr", {e.Message(), e.Message()}));
        }
    } else {
        if (int rc = Load(m_o.operands[0], model)) return rc;
        data = ReportOf(*model, {}, g_resources.Message("report.fromfile", {m_o.operands[0]}));
    }
    return WriteReport(data, m_o.output);
}

// The data holds a pointer to model, not a copy, so the model must outlive the returned data until
// it is written.
ReportData Run::ReportOf(const CDevInterface& model, std::string port, std::string source) {
    ReportData data;
    data.made = std::time(nullptr);
    data.program = std::string(NORVELCO_PRODUCT_NAME) + " Version " + NORVELCO_VERSION;
    data.port = std::move(port);
    data.source = std::move(source);
    data.model = &model;
    return data;
}

// includeKey is set before ReportHoldsKey is asked, so the file's access follows the final
// setting. A write failure becomes EXIT_FILE. The saved-to message is left out in JSON mode.
int Run::WriteReport(ReportData data, const std::string& path) {
    data.includeKey = m_o.includeKey;
    try {
        // A report that shows the network key is for its owner alone.
        WriteFileReplacing(path, m_o.csv ? ReportCsv(data) : ReportHtml(data),
                           ReportHoldsKey(data) ? FileAccess::OwnerOnly : FileAccess::Shared);
    } catch (const CPrivateException& e) {
        Err() << g_resources.Message("cli.cantwrite", {path, e.Message()}) << '\n';
        return EXIT_FILE;
    }
    if (!m_o.json) m_env.out << g_resources.Message("cli.reportsaved", {path}) << '\n';
    return EXIT_SUCCESS_CODE;
}

// On an unknown code, the usage message lists every model code in the type table. The new model is
// created for entry version 0 with DEV_SETTINGS and saved to -o.
int Run::New() {
    const std::string& code = m_o.operands[0];
    const int entry = FindModelEntry(code);
    if (entry < 0) {
        std::string codes;
        for (int i = 0; i < CDevType::EntryCount(); ++i)
            codes += (i ? ", " : "") + std::string(CDevType::Entry(i).modelCode);
        return Usage(g_resources.Message("cli.badmodel", {code, codes}));
    }
    if (int rc = CheckWritable(m_o.output)) return rc;
    std::unique_ptr<CDevInterface> model = CDevType().Create(entry, 0, DEV_SETTINGS);
    return Save(*model, m_o.output);
}

int Run::ShowFile() {
    std::unique_ptr<CDevInterface> model;
    if (int rc = Load(m_o.operands[0], model)) return rc;
    PrintModel(*model);
    return EXIT_SUCCESS_CODE;
}

// Assignments run in order, and the file is saved back to the same path only if all of them
// succeed. The first refusal returns before Save, so the file on disk is untouched.
int Run::Set() {
    const std::string& path = m_o.operands[0];
    std::unique_ptr<CDevInterface> model;
    if (int rc = Load(path, model)) return rc;
    for (size_t i = 1; i < m_o.operands.size(); ++i) {
        const std::string& assignment = m_o.operands[i];
        // CheckOperands guarantees an '=' after at least one character, so eq is never npos here.
        // The value may be empty or contain '=': "name=a=b" sets name to "a=b".
        const size_t eq = assignment.find('=');
        if (int rc = Assign(*model, assignment.substr(0, eq), assignment.substr(eq + 1))) return rc;
    }
    return Save(*model, path);
}

// The code is first tried as a model code, case-insensitively ("abc" looks up "ABC"). Then it is
// tried as a decimal type code of up to five digits, at version 0. "70000" passes the digit check
// but exceeds 0xFFFF and gives -1; "123456" fails the length check before strtol.
int Run::FindModelEntry(const std::string& code) {
    std::string upper = code;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (int entry = CDevType::FindModel(upper); entry >= 0) return entry;
    if (code.empty() || code.size() > 5 ||
        code.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long typeCode = std::strtol(code.c_str(), nullptr, 10);
    if (typeCode > 0xFFFF) return -1;
    return CDevType().FindEntry(static_cast<uint16_t>(typeCode), 0);
}

// Checks run in this order: an exact key match (Is confirms IndexOf's result), an editable entry
// kind without the read-only flag, then the lock. A setter exception becomes a refusal. OnChanged
// runs only for an accepted value.
int Run::Assign(CDevInterface& model, const std::string& key, const std::string& value) {
    const int i = model.IndexOf(key);
    if (!model.Is(i, key))
        return Refuse(g_resources.Message("cli.unknownkey", {key, std::string(model.ModelCode())}));
    CParInterface& p = model.At(i);
    const ParEntryKind entry = p.EntryKind();
    if (entry == ENTRY_NONE || (p.Flags() & PARF_READONLY))
        return Refuse(g_resources.Message("cli.readonly", {p.GetLabel(), key}));
    if (model.IsLocked(i)) return Refuse(g_resources.Message("cli.locked", {p.GetLabel(), key}));
    try {
        if (entry == ENTRY_LIST) {
            if (int rc = AssignListItem(p, value)) return rc;
        } else if (entry == ENTRY_CHANNELS) {
            if (int rc = AssignChannels(p, value)) return rc;
        } else {
            p.SetText(value);
        }
    } catch (const CPrivateException& e) {
        return Refuse(e.Message());
    }
    model.OnChanged(i);
    return EXIT_SUCCESS_CODE;
}

// A value matches an item by number or by exact text. It counts as a number only as an optional
// leading '-' followed by 1 to 10 digits that fit int32. Numbers are tried first, so a text item
// spelled like another item's number loses to that number. "-5" matches value -5; "-" or
// "99999999999" are matched by text only.
int Run::AssignListItem(CParInterface& p, const std::string& value) {
    const std::vector<ListItem> items = p.GetListItems();
    std::optional<int32_t> number;
    const size_t digits = value.rfind('-', 0) == 0 ? 1 : 0;
    if (value.size() > digits && value.size() <= digits + 10 &&
        value.find_first_not_of("0123456789", digits) == std::string::npos) {
        const long long n = std::strtoll(value.c_str(), nullptr, 10);
        if (n >= INT32_MIN && n <= INT32_MAX) number = static_cast<int32_t>(n);
    }
    // An empty optional never equals an int, so non-numeric input finds nothing here.
    auto match = std::find_if(items.begin(), items.end(),
                              [&](const ListItem& item) { return number == item.value; });
    if (match == items.end())
        match = std::find_if(items.begin(), items.end(),
                             [&](const ListItem& item) { return value == item.text; });
    if (match == items.end()) {
        std::string choices;
        for (const ListItem& item : items)
            choices += FormatC("%s%d = ", choices.empty() ? "" : ", ", item.value) + item.text;
        return Refuse(g_resources.Message("cli.listvalue", {p.GetLabel(), value, choices}));
    }
    p.SetNumber(match->value);
    return EXIT_SUCCESS_CODE;
}

// Parses comma-separated decimal channels, each inside the range. The set removes duplicates and
// sorts. More distinct channels than range.room is refused. With room 3, " 5, 2,5 " becomes {2,5},
// written as words 2 and 5 with every later word set to 0. A blank value zeroes every word.
int Run::AssignChannels(CParInterface& p, const std::string& value) {
    const ChannelRange range = p.GetChannelRange();
    auto refuse = [&] {
        return Refuse(
            g_resources.Message("cli.channels", {p.GetLabel(), static_cast<int32_t>(range.room),
                                                 int32_t{range.lowest}, int32_t{range.highest}}));
    };
    std::set<int> channels;
    const std::string trimmed = Trim(value);
    size_t start = 0;
    // Letting start reach size makes a trailing comma yield an empty last item, which is refused:
    // "1," fails.
    while (!trimmed.empty() && start <= trimmed.size()) {
        const size_t comma = std::min(trimmed.find(',', start), trimmed.size());
        const std::string item = Trim(trimmed.substr(start, comma - start));
        // Five digits at most keeps std::stoi within int. Signs and any other characters are
        // refused.
        if (item.empty() || item.size() > 5 ||
            item.find_first_not_of("0123456789") != std::string::npos)
            return refuse();
        const int channel = std::stoi(item);
        if (!range.Contains(channel)) return refuse();
        channels.insert(channel);
        start = comma + 1;
    }
    if (channels.size() > range.room) return refuse();
    CParValue words = p.Value();
    size_t k = 0;
    for (int channel : channels) words.SetWord(k++, static_cast<uint16_t>(channel));
    for (; k < words.Count(); ++k) words.SetWord(k, 0);
    p.SetValue(words);
    return EXIT_SUCCESS_CODE;
}

// Only spaces and tabs are stripped; an all-blank string gives an empty result.
std::string Run::Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace cli
