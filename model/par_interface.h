// One parameter of a model: its definition, its registers, and the conversion between the
// registers and the text the user sees and types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/resource_database.h"
#include "model/par_definition.h"

// How a value of a parameter is entered: typed, chosen from its list, or as a set of channels;
// the kinds that are only shown take no entry.
enum ParEntryKind { ENTRY_NONE, ENTRY_TEXT, ENTRY_LIST, ENTRY_CHANNELS };

// One choice of a list parameter: the value stored and the text shown.
struct ListItem {
    int32_t value;
    std::string text;
};

// The channels a channel-set parameter may hold: numbers from lowest to highest, at most room
// of them.
struct ChannelRange {
    int lowest = 0;
    int highest = 0;
    size_t room = 0;
    bool Contains(int channel) const { return channel >= lowest && channel <= highest; }
};

class CParInterface : public CResourceManager {
public:
    CParInterface() = default;
    CParInterface(const char* modelCode, const ParDefinition* definition);

    const ParDefinition& Definition() const { return *m_definition; }
    bool HasDefinition() const { return m_definition != nullptr; }
    uint32_t Type() const { return m_definition ? m_definition->type : PAR_GROUP; }
    const char* Key() const { return m_definition ? m_definition->key : ""; }
    uint32_t Flags() const { return m_definition ? m_definition->flags : 0; }
    const char* ModelCode() const { return m_modelCode; }

    CParValue& Value() { return m_value; }
    const CParValue& Value() const { return m_value; }

    int64_t Minimum() const { return m_minimum; }
    int64_t Maximum() const { return m_maximum; }
    void SetMinimum(int64_t v) { m_minimum = v; }
    void SetMaximum(int64_t v) { m_maximum = v; }
    int32_t Decimals() const { return m_decimals; }
    uint32_t Unit() const { return m_unit; }

    bool IsStringLike() const;
    ParEntryKind EntryKind() const;

    std::string GetText() const;
    std::string GetDisplayText() const;
    std::string FormatNumber(int64_t n) const;
    // Parses, validates and stores; a refused text raises and leaves the value as it was.
    void SetText(std::string_view text);
    void SetNumber(int32_t n);
    void SetValue(const CParValue& value);
    void CheckRange(int64_t n) const;

    // A register value of a configuration file that does not fit the register (outside 0 to
    // 65535). The register keeps what it held; the parameter keeps the file's number, shows it,
    // saves it back and is refused until a new value is stored (SetText, SetNumber, SetValue).
    void KeepFileValue(size_t k, int64_t value);
    bool HoldsUnfitFileValue() const { return !m_fileValues.empty(); }
    // Register k as the file holds it: the file's number where it did not fit, else the word.
    int64_t FileWord(size_t k) const;
    // Every register as the file holds it, separated by spaces ("70000").
    std::string FileWordsText() const;

    std::string GetLabel() const;
    std::string GetUnitText() const;
    std::string GetListText(int64_t value) const;
    int32_t GetListValue(int position) const;
    // The choices of a list parameter in list order, up to the first position without a text.
    std::vector<ListItem> GetListItems() const;
    // Packed in the minimum: the lowest channel in its low 16 bits, the highest in its high 16.
    ChannelRange GetChannelRange() const;

private:
    std::string FormatScaled(double w) const;
    void SetInteger(std::string_view text);
    void SetHex16(std::string_view text);
    void SetIpv4(std::string_view text);
    void SetKey(std::string_view text);
    void SetName(std::string_view text);
    void StoreString(std::string_view text);

    const ParDefinition* m_definition = nullptr;
    const char* m_modelCode = "";
    CParValue m_value;
    int64_t m_minimum = 0;
    int64_t m_maximum = 0;
    int32_t m_decimals = 0;
    uint32_t m_unit = 0;
    std::vector<std::pair<size_t, int64_t>> m_fileValues;  // register, the file's number
};
