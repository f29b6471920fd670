#include "model/value_check.h"

#include <algorithm>
#include <optional>

#include "app/private_exception.h"
#include "platform/text.h"

namespace {

std::string RawWords(const CParValue& value) {
    std::string text;
    for (uint16_t w : value.Words()) {
        if (!text.empty()) text += ' ';
        text += platform::FormatC("%u", w);
    }
    return text;
}

std::string Allowed(const CParInterface& p) {
    const ParDefinition& def = p.Definition();
    switch (p.Type()) {
        case PAR_TEXT:
            return g_resources.Message("val.text", {def.maximum});
        case PAR_NAME:
            return g_resources.Message("val.name", {def.maximum});
        default:
            return g_resources.Message("val.range",
                                       {p.FormatNumber(def.minimum), p.FormatNumber(def.maximum)});
    }
}

// Text kinds: what the editor shows must be what the codec takes back, within the definition's
// range. The run-time range that a model's rules narrow (an input's zero scale below its full
// scale) guides later typing only: a device may hold an inverted scale, and must take it back.
std::optional<ValueProblem> CheckText(int index, const CParInterface& p) {
    CParInterface copy = p;
    copy.SetMinimum(p.Definition().minimum);
    copy.SetMaximum(p.Definition().maximum);
    try {
        copy.SetText(p.GetText());
    } catch (const CPrivateException&) {
        return ValueProblem{index, p.GetLabel(), p.GetText(), Allowed(p)};
    }
    return std::nullopt;
}

// The list's entries in words, and whether one of them holds the value; empty entries when the
// language file names none.
std::string ListEntries(const CParInterface& p, int32_t current, bool& listed) {
    std::string entries;
    listed = false;
    for (const ListItem& item : p.GetListItems()) {
        listed = listed || item.value == current;
        if (!entries.empty()) entries += ", ";
        entries += item.text;
    }
    return entries;
}

int32_t ListValue(const CParInterface& p) {
    const uint32_t raw =
        (p.Type() == PAR_LIST32 ? uint32_t{p.Value().Word(1)} << 16 : 0u) | p.Value().Word(0);
    return p.Type() == PAR_LIST32 ? static_cast<int32_t>(raw) : static_cast<int32_t>(raw & 0xFFFF);
}

std::optional<ValueProblem> CheckList(int index, const CParInterface& p) {
    const int32_t current = ListValue(p);
    bool listed = false;
    const std::string entries = ListEntries(p, current, listed);
    if (listed || entries.empty()) return std::nullopt;  // allowed, or nothing to judge by
    const std::string shown = p.GetText();
    return ValueProblem{index, p.GetLabel(),
                        shown.empty() ? platform::FormatC("%d", current) : shown,
                        g_resources.Message("val.list", {entries})};
}

std::string ChannelsAllowed(const CParInterface& p) {
    const ChannelRange range = p.GetChannelRange();
    return g_resources.Message("val.channels", {static_cast<int32_t>(range.room),
                                                int32_t{range.lowest}, int32_t{range.highest}});
}

std::optional<ValueProblem> CheckChannels(int index, const CParInterface& p) {
    const ChannelRange range = p.GetChannelRange();
    size_t chosen = 0;
    bool inRange = true;
    for (uint16_t w : p.Value().Words()) {
        if (w == 0) continue;
        ++chosen;
        inRange = inRange && range.Contains(w);
    }
    if (inRange && chosen <= range.room) return std::nullopt;
    return ValueProblem{index, p.GetLabel(), p.GetText(), ChannelsAllowed(p)};
}

// What the parameter allows, in the words its own check uses.
std::string AllowedOfKind(const CParInterface& p) {
    if (p.EntryKind() == ENTRY_CHANNELS) return ChannelsAllowed(p);
    if (p.EntryKind() == ENTRY_LIST) {
        bool listed = false;
        const std::string entries = ListEntries(p, ListValue(p), listed);
        if (!entries.empty()) return g_resources.Message("val.list", {entries});
    }
    return Allowed(p);
}

}  // namespace

std::vector<ValueProblem> CheckValues(const CDevInterface& model) {
    std::vector<ValueProblem> problems;
    for (int i = 0; i < model.Count(); ++i) {
        const CParInterface& p = model.At(i);
        if (!p.HasDefinition() || p.EntryKind() == ENTRY_NONE || (p.Flags() & PARF_READONLY))
            continue;
        std::optional<ValueProblem> problem;
        if (p.EntryKind() == ENTRY_LIST)
            problem = CheckList(i, p);
        else if (p.EntryKind() == ENTRY_CHANNELS)
            problem = CheckChannels(i, p);
        else
            problem = CheckText(i, p);
        // A file's number that no register can hold is refused as the file holds it, whatever
        // the register kept of it.
        if (p.HoldsUnfitFileValue()) {
            if (!problem) problem = ValueProblem{i, p.GetLabel(), {}, AllowedOfKind(p)};
            problem->value = p.FileWordsText();
        }
        if (problem) {
            if (problem->value.empty()) problem->value = RawWords(p.Value());
            problems.push_back(std::move(*problem));
        }
    }
    return problems;
}

std::string DescribeProblem(const ValueProblem& problem) {
    return g_resources.Message("val.bad", {problem.label, problem.value, problem.allowed});
}

std::string DescribeRefusal(const std::vector<ValueProblem>& problems) {
    std::string lines;
    for (const ValueProblem& problem : problems) {
        if (!lines.empty()) lines += '\n';
        lines += DescribeProblem(problem);
    }
    return g_resources.Message("val.refused", {lines});
}
