// The device-type table, the model tables, their rules and locks, and the register image.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app/private_exception.h"
#include "model/dev_types.h"
#include "model/modbus_mapping.h"
#include "model/model_listing.h"
#include "test_support.h"

namespace {

// Fixture for tests that need the English texts and want to see the notices the model raises; each
// test gets its own CDevType and an empty notice list.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::LoadEnglish();
        // The hook captures this fixture, so TearDown replaces it with an empty function before
        // the fixture is destroyed.
        SetUserNoticeHook([this](const std::string& text) { notices.push_back(text); });
    }
    void TearDown() override { SetUserNoticeHook({}); }

    // The user's edit of a list value: store the number, then run the model's rules.
    static void Choose(CDevInterface& m, const char* key, int32_t value) {
        m.Find(key).SetNumber(value);
        m.OnChanged(m.IndexOf(key));
    }
    // SetText parses and validates the text, so it can throw before OnChanged runs.
    static void Type(CDevInterface& m, const char* key, const char* text) {
        m.Find(key).SetText(text);
        m.OnChanged(m.IndexOf(key));
    }
    // Reads only the first register word, which is enough for the one-word values these tests
    // check.
    static uint16_t ValueOf(const CDevInterface& m, const char* key) {
        return m.Find(key).Value().Word(0);
    }
    static bool Locked(const CDevInterface& m, const char* key) {
        return m.IsLocked(m.IndexOf(key));
    }

    CDevType types;
    std::vector<std::string> notices;
};

// Builds the settings table of the model found by its code, at version 0, from a temporary
// CDevType.
std::unique_ptr<CDevInterface> Settings(const char* modelCode) {
    return CDevType().Create(CDevType::FindModel(modelCode), 0, DEV_SETTINGS);
}

}  // namespace

// The version keeps major in the high 16 bits and minor in the low 16 bits, so 0xFFFFFFFF prints
// as 65535.65535.
TEST(VersionText, MajorDotMinorInDecimal) {
    EXPECT_EQ(VersionText(MakeVersion(1, 2)), "1.2");
    EXPECT_EQ(VersionText(MakeVersion(10, 0)), "10.0");
    EXPECT_EQ(VersionText(0xFFFFFFFFu), "65535.65535");
}

TEST_F(Catalogue, FindsEntriesByTypeCode) {
    // Entry 0 matches its type code at every requested version from 0 to 0xFFFFFFFF, and 19730 at
    // version 2.1 selects entry 6. An unknown type code gives -1, and CreateFor then returns null
    // instead of a model.
    EXPECT_EQ(types.FindEntry(20242, 0), 0);
    EXPECT_EQ(types.FindEntry(20242, 0xFFFFFFFF), 0);
    EXPECT_EQ(types.FindEntry(19730, MakeVersion(2, 1)), 6);
    EXPECT_EQ(types.FindEntry(20245, 0), -1);
    EXPECT_EQ(types.CreateFor(20245, 0, DEV_SETTINGS), nullptr);

    auto qa = types.Create(3, 0, DEV_SETTINGS);
    ASSERT_NE(dynamic_cast<CDevKT5QA*>(qa.get()), nullptr);
    EXPECT_EQ(qa->TypeCode(), 18962);
    // 65536 is MakeVersion(1, 0) under that packing, so Create with version 0 still reports 1.0.
    // Entry 3 accepts every version from 0 to 0xFFFFFFFF, and CreateFor below keeps the 1.2 it is
    // given.
    EXPECT_EQ(qa->Version(), 65536u);
    EXPECT_EQ(qa->VersionMin(), 0u);
    EXPECT_EQ(qa->VersionMax(), 0xFFFFFFFFu);
    EXPECT_EQ(types.CreateFor(20243, MakeVersion(1, 2), DEV_MONITOR)->Version(), MakeVersion(1, 2));
}

TEST_F(Catalogue, EveryEntryBuildsItsClassesAndRowCounts) {
    struct Expect {
        int settingsRows, monitorRows;
        const char* monitorSection;
    };
    // One row per entry, indexed by entry number. Entries 3 to 6 share the RB16KT5QA monitor
    // section. The loop reads expect[i] for every entry, so a new entry needs a row here.
    const Expect expect[] = {{22, 20, "RB16KT5_2"},    {21, 23, "RB16T5-PLX4M_2"},
                             {37, 21, "RB16T5-SQ7_2"}, {22, 20, "RB16KT5QA"},
                             {23, 20, "RB16KT5QA"},    {23, 20, "RB16KT5QA"},
                             {22, 20, "RB16KT5QA"}};
    for (int i = 0; i < CDevType::EntryCount(); ++i) {
        auto settings = types.Create(i, 0, DEV_SETTINGS);
        auto monitor = types.Create(i, 0, DEV_MONITOR);
        EXPECT_EQ(settings->Count(), expect[i].settingsRows) << i;
        EXPECT_EQ(monitor->Count(), expect[i].monitorRows) << i;
        EXPECT_STREQ(settings->ModelCode(), CDevType::Entry(i).modelCode);
        EXPECT_STREQ(monitor->ModelCode(), expect[i].monitorSection) << i;
        EXPECT_EQ(monitor->TypeCode(), CDevType::Entry(i).typeCode);
        EXPECT_FALSE(types.LongName(i).empty());
        EXPECT_TRUE(settings->IsLocked(0)) << "every table opens with a group header";
        // The group header has no registers.
        EXPECT_EQ(settings->At(0).Value().Count(), 0);
    }
    // Entries 4 to 6 must get the CDevMKT5QA monitor class.
    for (int i : {4, 5, 6})
        EXPECT_NE(dynamic_cast<CDevMKT5QA*>(types.Create(i, 0, DEV_MONITOR).get()), nullptr);
}

TEST_F(Catalogue, TablesCarryTheRegionalDifferences) {
    struct Region {
        const char* model;
        int64_t channels;
        int64_t txpwrMax;
        bool dutytm;
    };
    // The channel minimum packs the highest channel above the lowest, as
    // ChannelRangeUnpacksTheMinimum reads it. For example, 2818049 is (43 << 16) | 1, which means
    // channels 1 to 43. Likewise 524289 is channels 1 to 8, 458754 is channels 2 to 7, and 917505
    // is channels 1 to 14.
    for (const Region& r :
         {Region{"RB16KT5_2", 2818049, 3, false}, Region{"RB16KT5QA", 524289, 3, false},
          Region{"RB16KT5QB", 524289, 3, true}, Region{"RB16KT5QC", 458754, 3, true},
          Region{"RB16KT5QD", 917505, 4, false}, Region{"RB16T5-PLX4M_2", 2818049, 3, false},
          Region{"RB16T5-SQ7_2", 2818049, 3, false}}) {
        auto m = Settings(r.model);
        EXPECT_EQ(m->Find("ch").Minimum(), r.channels) << r.model;
        EXPECT_EQ(m->Find("txpwr").Maximum(), r.txpwrMax) << r.model;
        // IndexOf falls back to 0 for a missing key, so Is checks that the row found really
        // carries dutytm.
        EXPECT_EQ(m->Is(m->IndexOf("dutytm"), "dutytm"), r.dutytm) << r.model;
    }
}

TEST_F(Catalogue, IndexOfMissingKeyAnswersZero) {
    auto m = Settings("RB16KT5_2");
    EXPECT_EQ(m->IndexOf("nosuchkey"), 0);
    // rs485 is the key of header row 0, since the listing test reads its label under that key. An
    // index of 0 therefore cannot tell a found key from a missing one.
    EXPECT_EQ(m->IndexOf("rs485"), 0);
    // A missing key hands back row 0 rather than throwing.
    EXPECT_EQ(&m->Find("nosuchkey"), &m->At(0));
    // Two rows of one register are distinct parameters.
    auto plx = types.Create(1, 0, DEV_MONITOR);
    EXPECT_NE(plx->IndexOf("do1"), plx->IndexOf("do1ch"));
    // The two rows share one address.
    EXPECT_EQ(plx->Find("do1").Value().Address(), plx->Find("do1ch").Value().Address());
}

TEST_F(Catalogue, FixedRouteClearsAndLocksDestination) {
    auto m = Settings("RB16KT5_2");
    // With fixroute 1, a typed destination and detoflg 0, the destination stays editable.
    Choose(*m, "fixroute", 1);
    Type(*m, "detoadrs", "1234");
    Choose(*m, "detoflg", 0);
    EXPECT_FALSE(Locked(*m, "detoadrs"));
    // Choosing 0 zeroes detoadrs, forces detoflg to 1 and locks both. Switching back to 1 unlocks
    // detoadrs but leaves detoflg at 1.
    Choose(*m, "fixroute", 0);
    EXPECT_EQ(ValueOf(*m, "detoadrs"), 0);
    EXPECT_EQ(ValueOf(*m, "detoflg"), 1);
    EXPECT_TRUE(Locked(*m, "detoadrs"));
    EXPECT_TRUE(Locked(*m, "detoflg"));
    Choose(*m, "fixroute", 1);
    EXPECT_EQ(ValueOf(*m, "detoflg"), 1);
    EXPECT_FALSE(Locked(*m, "detoadrs"));
}

TEST_F(Catalogue, SlowMovingForcesScaleAndJoining) {
    auto m = Settings("RB16KT5QB");
    // Choosing slowmoving 2 overrides the joining 2 chosen before. It forces netscale to 3 and
    // joining to 1 and locks both.
    Choose(*m, "joining", 2);
    Choose(*m, "slowmoving", 2);
    EXPECT_EQ(ValueOf(*m, "netscale"), 3);
    EXPECT_EQ(ValueOf(*m, "joining"), 1);
    EXPECT_TRUE(Locked(*m, "netscale"));
    EXPECT_TRUE(Locked(*m, "joining"));
    // slowmoving 1 unlocks netscale but leaves it at 3. The last three steps show the joining rule
    // also runs on netscale changes: raising netscale to 3 again pulls joining from 2 back to 1.
    Choose(*m, "slowmoving", 1);
    EXPECT_FALSE(Locked(*m, "netscale"));
    EXPECT_TRUE(Locked(*m, "joining")) << "netscale is still 3";
    Choose(*m, "netscale", 0);
    Choose(*m, "joining", 2);
    Choose(*m, "netscale", 3);
    EXPECT_EQ(ValueOf(*m, "joining"), 1);
}

TEST_F(Catalogue, NetworkFilterOffResetsItsTime) {
    auto m = Settings("RB16KT5QC");
    // netfiltertm has one decimal, so 30.5 is stored as 305. Turning netfilter off resets the
    // stored value to 10 and locks it.
    Type(*m, "netfiltertm", "30.5");
    EXPECT_EQ(ValueOf(*m, "netfiltertm"), 305);
    Choose(*m, "netfilter", 0);
    EXPECT_EQ(ValueOf(*m, "netfiltertm"), 10);
    EXPECT_TRUE(Locked(*m, "netfiltertm"));
}

TEST_F(Catalogue, TransmitPowerLimitOnLowChannels) {
    auto m = Settings("RB16KT5QD");
    // The channel value is a ten-word list of chosen channel numbers, with zeros after them; here
    // it holds 8 and 14.
    uint16_t high[10] = {8, 14};
    m->Find("ch").SetValue(CParValue(0, 10, high));
    m->OnChanged(m->IndexOf("ch"));
    // With only channels 8 and 14 chosen, the rule lets level 4 through and raises no notice.
    Choose(*m, "txpwr", 4);
    EXPECT_EQ(ValueOf(*m, "txpwr"), 4) << "channels 8 to 14 allow level 4";
    EXPECT_TRUE(notices.empty());

    // Once channel 5 is in the list, the ch rule pulls txpwr down to 3 and raises exactly one
    // notice, carrying the model's txlimit text.
    uint16_t low[10] = {5, 8};
    m->Find("ch").SetValue(CParValue(0, 10, low));
    m->OnChanged(m->IndexOf("ch"));
    EXPECT_EQ(ValueOf(*m, "txpwr"), 3);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], g_resources.GetParameterText("RB16KT5QD", "txlimit"));
    EXPECT_FALSE(notices[0].empty());

    // Other models have no such limit.
    auto other = Settings("RB16KT5QA");
    other->Find("ch").SetValue(CParValue(0, 10, low));
    // The level is stored without running its own rule, so only the ch rule could change it here.
    other->Find("txpwr").SetNumber(4);
    other->OnChanged(other->IndexOf("ch"));
    EXPECT_EQ(ValueOf(*other, "txpwr"), 4);
    // The count is still the single notice from RB16KT5QD.
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(Catalogue, AnalogueInputRangesAndLocks) {
    auto m = Settings("RB16T5-SQ7_2");
    // The inputs have three decimals, so 12.000 is stored as 12000.
    Type(*m, "finp", "12.000");
    EXPECT_EQ(ValueOf(*m, "finp"), 12000);
    // zinp and finp bound each other. With finp at 12.000, zinp refuses 13.000; with zinp at 8,
    // finp refuses 7.999 but takes 19. The refusal is thrown by SetText before any rule runs.
    EXPECT_THROW(m->Find("zinp").SetText("13.000"), CPrivateException);
    Type(*m, "zinp", "8");
    EXPECT_THROW(m->Find("finp").SetText("7.999"), CPrivateException);
    EXPECT_NO_THROW(m->Find("finp").SetText("19"));
    // The second input is independent.
    EXPECT_NO_THROW(m->Find("zinp2").SetText("13.000"));

    // enable 1 locks every setting of the first input but leaves enable itself and the second
    // input free; enable2 does the same for the second input.
    Choose(*m, "enable", 1);
    for (const char* key : {"zinp", "finp", "zadj", "gadj", "zscal", "fscal", "filter"})
        EXPECT_TRUE(Locked(*m, key)) << key;
    EXPECT_FALSE(Locked(*m, "zinp2"));
    EXPECT_FALSE(Locked(*m, "enable"));
    Choose(*m, "enable2", 1);
    EXPECT_TRUE(Locked(*m, "filter2"));
    // This model follows the same fixroute rule as RB16KT5_2.
    Choose(*m, "fixroute", 0);
    EXPECT_TRUE(Locked(*m, "detoflg"));
}

// Every monitor model blanks zero status values and shows a weak signal with the out-of-range
// text of its own text section; the fixture gives each section a text of its own to tell them
// apart.
TEST_F(Catalogue, MonitorTextsBlankZeroStatusAndWeakSignal) {
    // Each section's outnrvl text is rewritten to "weak in" plus the section name, so the text
    // shown reveals which section it came from.
    std::string language = testing_support::ReadFile("English.lng");
    const std::string weak = "<text name=\"outnrvl\">Out of range</text>";
    for (size_t at = language.find("<parameter name=\""); at != std::string::npos;
         at = language.find("<parameter name=\"", at + 1)) {
        const size_t nameAt = at + 17;
        const std::string section = language.substr(nameAt, language.find('"', nameAt) - nameAt);
        // The first outnrvl text after a section start is taken as that section's own.
        const size_t text = language.find(weak, at);
        ASSERT_NE(text, std::string::npos) << section;
        language.replace(text, weak.size(),
                         "<text name=\"outnrvl\">weak in " + section + "</text>");
    }
    testing_support::TempDir dir;
    g_resources.LoadLanguage(dir.Write("sections.lng", language));
    // Text section by entry: entries 3 to 6 use the RB16KT5_2 texts, although their monitor tables
    // report RB16KT5QA.
    const char* const kTextSection[] = {"RB16KT5_2", "RB16T5-PLX4M_2", "RB16T5-SQ7_2", "RB16KT5_2",
                                        "RB16KT5_2", "RB16KT5_2",      "RB16KT5_2"};
    for (int entry = 0; entry < CDevType::EntryCount(); ++entry) {
        SCOPED_TRACE(CDevType::Entry(entry).modelCode);
        auto m = types.Create(entry, 0, DEV_MONITOR);
        auto text = [&](const char* key) {
            int i = m->IndexOf(key);
            return m->AdjustText(i, m->At(i).GetDisplayText());
        };
        // While every value is still zero, AdjustText blanks these status fields.
        for (const char* key : {"nrvlfirmver", "mac", "rpanid", "rch", "rsadrs"})
            EXPECT_EQ(text(key), "") << key;
        // A nonzero PAN id is shown in hexadecimal, so 0x1234 appears as 1234, while rsadrs keeps
        // its plain display text.
        m->Find("rpanid").SetNumber(0x1234);
        EXPECT_EQ(text("rpanid"), "1234");
        m->Find("rsadrs").SetNumber(0x0001);
        EXPECT_EQ(text("rsadrs"), m->Find("rsadrs").GetDisplayText());
        // -103 is still shown with its dBm unit. -104 and everything below it, down to -32768,
        // shows the section's out-of-range text.
        m->Find("rssi").SetNumber(-103);
        EXPECT_EQ(text("rssi"), "-103 (" + g_resources.GetMessageText("unitdbm") + ")");
        m->Find("rssi").SetNumber(-104);
        EXPECT_EQ(text("rssi"), std::string("weak in ") + kTextSection[entry]);
        m->Find("rssi").SetNumber(-32768);
        EXPECT_EQ(text("rssi"), std::string("weak in ") + kTextSection[entry]);
    }
}

// Blocks of the register image for every model, in request order.
TEST_F(Catalogue, RegisterImageBlocksOfEveryModel) {
    using Blocks = std::vector<std::pair<int, int>>;
    // The monitor tables of the two families differ in one block only: 1160..1162 against
    // 1000..1003.
    const Blocks kMonitorKT5 = {{3000, 3}, {3016, 24}, {1321, 3}, {1300, 18}, {1160, 3}, {9000, 2}};
    const Blocks kMonitorIO = {{3000, 3}, {3016, 24}, {1321, 3}, {1300, 18}, {1000, 4}, {9000, 2}};
    const Blocks kKT5 = {{1150, 3}, {1200, 12}, {1213, 16}, {1230, 8}, {1239, 4}};
    // These entries have one more register, 1229, which closes the gap between 1213..1228 and
    // 1230..1237 into a single 25-word block. 1238 stays empty, so 1239 starts its own block.
    const Blocks kKT5QB = {{1150, 3}, {1200, 12}, {1213, 25}, {1239, 4}};
    struct Case {
        int entry, factory;
        Blocks blocks;
    };
    const Case cases[] = {
        {0, DEV_MONITOR, kMonitorKT5},
        {3, DEV_MONITOR, kMonitorKT5},
        {1, DEV_MONITOR, kMonitorIO},
        {2, DEV_MONITOR, kMonitorIO},
        {0, DEV_SETTINGS, kKT5},
        {3, DEV_SETTINGS, kKT5},
        {6, DEV_SETTINGS, kKT5},
        {4, DEV_SETTINGS, kKT5QB},
        {5, DEV_SETTINGS, kKT5QB},
        {1, DEV_SETTINGS, {{1130, 1}, {1200, 12}, {1213, 16}, {1230, 13}}},
        {2, DEV_SETTINGS, {{1120, 1}, {1100, 14}, {1130, 1}, {1200, 12}, {1213, 16}, {1230, 13}}},
    };
    for (const Case& c : cases) {
        auto model = types.Create(c.entry, 0, c.factory);
        CModbusMapping image;
        image.AddModel(*model);
        Blocks got;
        // Each block is a CParValue whose address is its first register and whose count is its
        // length in words.
        for (const CParValue& b : image.Blocks()) got.emplace_back(b.Address(), b.Count());
        EXPECT_EQ(got, c.blocks) << "entry " << c.entry << " factory " << c.factory;
    }
}

TEST(RegisterImage, MergesRuns) {
    auto blocks = [](const CModbusMapping& m) {
        std::vector<std::pair<int, int>> out;
        for (const CParValue& b : m.Blocks()) out.emplace_back(b.Address(), b.Count());
        return out;
    };
    CModbusMapping consecutive;
    // Each one-word value at address a holds a, and the three neighbours merge into one block.
    for (uint16_t a : {1150, 1151, 1152}) consecutive.Add(CParValue(a, a));
    EXPECT_EQ(blocks(consecutive), (std::vector<std::pair<int, int>>{{1150, 3}}));

    CModbusMapping before;
    // The values are added out of address order, yet the words still land by address, with 1230
    // first.
    before.Add(CParValue(1231, 0xB));
    before.Add(CParValue(1230, 0xA));
    ASSERT_EQ(blocks(before), (std::vector<std::pair<int, int>>{{1230, 2}}));
    EXPECT_EQ(before.Blocks()[0].Word(0), 0xA);
    EXPECT_EQ(before.Blocks()[0].Word(1), 0xB);

    CModbusMapping joined;
    // A two-word value at 1239 and single words at 1241 and 1242 fill 1239..1242, whatever order
    // they arrive in.
    joined.Add(CParValue(1242, 1));
    uint16_t two[2] = {2, 3};
    joined.Add(CParValue(1239, 2, two));
    joined.Add(CParValue(1241, 4));
    ASSERT_EQ(blocks(joined), (std::vector<std::pair<int, int>>{{1239, 4}}));
    EXPECT_EQ(
        std::vector<uint16_t>(joined.Blocks()[0].Words().begin(), joined.Blocks()[0].Words().end()),
        (std::vector<uint16_t>{2, 3, 4, 1}));

    CModbusMapping same;
    same.Add(CParValue(10, 7));
    // A second value at the same address does not widen the block and keeps the first word, 7.
    // Fetch copies image words into the values it covers; a value outside every block, here at 50,
    // keeps its own 5.
    same.Add(CParValue(10, 9));
    EXPECT_EQ(blocks(same), (std::vector<std::pair<int, int>>{{10, 1}}));
    CParValue a(10, 0), b(10, 0), elsewhere(50, 5);
    same.Fetch(a);
    same.Fetch(b);
    same.Fetch(elsewhere);
    EXPECT_EQ(a.Word(0), 7);
    EXPECT_EQ(b.Word(0), 7);
    EXPECT_EQ(elsewhere.Word(0), 5);

    CModbusMapping empty;
    // A value with no words adds no block.
    empty.Add(CParValue(5, 0, nullptr));
    EXPECT_TRUE(empty.Blocks().empty());
}

TEST(RegisterImage, PartialOverlapNeverReadsPastTheBlock) {
    CModbusMapping image;
    uint16_t words[2] = {1, 2};
    image.Add(CParValue(100, 2, words));
    // overlap spans 101..103, while the image holds 100..101.
    CParValue overlap(101, 3, nullptr);
    overlap.SetWord(1, 77);
    overlap.SetWord(2, 88);
    image.Add(overlap);
    image.Fetch(overlap);
    // Register 101 keeps the 2 added first, as the repeated address did above. Words 1 and 2 come
    // out as 77 and 88.
    EXPECT_EQ(overlap.Word(0), 2);
    EXPECT_EQ(overlap.Word(1), 77);
    EXPECT_EQ(overlap.Word(2), 88);
}

TEST_F(Catalogue, ReadBackRunsRulesInIndexOrder) {
    auto m = Settings("RB16KT5_2");
    CModbusMapping image;
    image.AddModel(*m);
    // A device whose fixroute is 0 but that reports its own destination values.
    for (CParValue& b : image.Blocks())
        for (size_t i = 0; i < b.Count(); ++i) b.SetWord(i, 0);
    // FetchModel stores rows in index order. fixroute comes first, and its rule sets detoflg to 1
    // and locks it; the fetched 0 then overwrites detoflg's value but not its lock.
    image.FetchModel(*m);
    EXPECT_EQ(ValueOf(*m, "fixroute"), 0);
    EXPECT_EQ(ValueOf(*m, "detoflg"), 0) << "fetched after the rule of fixroute ran";
    EXPECT_TRUE(m->IsLocked(m->IndexOf("detoflg")));
}

TEST_F(Catalogue, ListingShowsLabelsAndTexts) {
    auto m = Settings("RB16KT5_2");
    auto rows = ListModel(*m);
    // There is one row per table row, 22 for RB16KT5_2 as in the row-count test.
    ASSERT_EQ(rows.size(), 22u);
    EXPECT_TRUE(rows[0].group);
    EXPECT_EQ(rows[0].label, g_resources.GetParameterText("RB16KT5_2", "rs485"));
    // Even the header row has a label, taken from the section text for its key.
    for (const ModelRow& row : rows) EXPECT_FALSE(row.label.empty()) << row.index;
    // runtm is shown with one decimal and the seconds unit in parentheses.
    EXPECT_EQ(rows[static_cast<size_t>(m->IndexOf("runtm"))].text,
              "3.0 (" + g_resources.GetMessageText("unitsec") + ")");
}
