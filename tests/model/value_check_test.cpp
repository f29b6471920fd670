// The check of a whole model's values against what each parameter allows.
#include "model/value_check.h"

#include <gtest/gtest.h>

#include "model/dev_types.h"
#include "test_support.h"

namespace {

using testing_support::KeyText;

std::unique_ptr<CDevInterface> Model(const char* code) {
    return CDevType().Create(CDevType::FindModel(code), 0, DEV_SETTINGS);
}

class ValueCheck : public ::testing::Test {
protected:
    void SetUp() override { testing_support::LoadEnglish(); }
};

}  // namespace

TEST_F(ValueCheck, EveryModelsDefaultsAreAllowed) {
    for (int entry = 0; entry < CDevType::EntryCount(); ++entry) {
        for (int factory : {DEV_SETTINGS, DEV_MONITOR}) {
            auto model = CDevType().Create(entry, 0, factory);
            for (const ValueProblem& p : CheckValues(*model))
                ADD_FAILURE() << model->ModelCode() << ": " << DescribeProblem(p);
        }
    }
}

// Registers as a file or a device may hold them, one refused value of each kind.
TEST_F(ValueCheck, NamesEachRefusedValueWithWhatIsAllowed) {
    auto model = Model("RB16KT5QA");
    model->Find("runtm").Value().SetWord(0, 65535);   // -0.1 s: below 1.0
    model->Find("rate").Value().SetWord(0, 99);       // no such list entry
    model->Find("panid").Value().SetWord(0, 0xFFFF);  // above FFFE
    model->Find("netname").Value().SetString(0, "a\x1b[2J");
    auto& ch = model->Find("ch").Value();
    ch.SetWord(0, 99);
    struct Expected {
        const char* key;
        std::string value;
        std::string allowed;
    };
    const Expected expected[] = {
        {"rate", "99", KeyText("val.list", {"9600 bit/s, 19200 bit/s, 38400 bit/s, 115200 bit/s"})},
        {"panid", "FFFF", KeyText("val.range", {"0000", "FFFE"})},
        {"ch", "99", ""},
        {"netname", "a\x1b[2J", KeyText("val.name", {int64_t{16}})},
        {"runtm", "-0.1", KeyText("val.range", {"1.0", "60.0"})},
    };
    const auto problems = CheckValues(*model);
    ASSERT_EQ(problems.size(), std::size(expected));
    for (size_t i = 0; i < problems.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(problems[i].index, model->IndexOf(expected[i].key));
        EXPECT_EQ(problems[i].label, model->Find(expected[i].key).GetLabel());
        EXPECT_EQ(problems[i].value, expected[i].value);
        if (!expected[i].allowed.empty()) {
            EXPECT_EQ(problems[i].allowed, expected[i].allowed);
        }
    }
    const std::string refusal = DescribeRefusal(problems);
    EXPECT_NE(refusal.find(DescribeProblem(problems[0])), std::string::npos);
    EXPECT_TRUE(refusal.starts_with(KeyText("val.refused", {""}))) << refusal;
}

TEST_F(ValueCheck, ChannelSetsOutsideTheRangeOrAboveTenAreRefused) {
    auto model = Model("RB16KT5QA");
    CParInterface& ch = model->Find("ch");
    const int lowest = static_cast<int>(ch.Minimum() & 0xFFFF);
    const int highest = static_cast<int>((ch.Minimum() >> 16) & 0xFFFF);
    auto problemsWith = [&](std::vector<uint16_t> words) {
        for (size_t k = 0; k < ch.Value().Count(); ++k)
            ch.Value().SetWord(k, k < words.size() ? words[k] : 0);
        return CheckValues(*model).size();
    };
    EXPECT_EQ(problemsWith({static_cast<uint16_t>(lowest), static_cast<uint16_t>(highest)}), 0u);
    EXPECT_EQ(problemsWith({}), 0u) << "an empty set is allowed";
    EXPECT_EQ(problemsWith({static_cast<uint16_t>(highest + 1)}), 1u);
    if (lowest > 1) {
        EXPECT_EQ(problemsWith({static_cast<uint16_t>(lowest - 1)}), 1u);
    }
}

// All ten slots filled is a full set, not one too many.
TEST_F(ValueCheck, ChannelSetFillingAllTenSlotsIsAllowed) {
    auto model = Model("RB16KT5_2");
    CParInterface& ch = model->Find("ch");
    ASSERT_EQ(ch.Value().Count(), 10u);
    const int lowest = static_cast<int>(ch.Minimum() & 0xFFFF);
    const int highest = static_cast<int>((ch.Minimum() >> 16) & 0xFFFF);
    ASSERT_GE(highest - lowest + 1, 10) << "a range that holds ten channels";
    for (size_t k = 0; k < 10; ++k) ch.Value().SetWord(k, static_cast<uint16_t>(highest - k));
    for (const ValueProblem& p : CheckValues(*model)) ADD_FAILURE() << DescribeProblem(p);
}

// The input-range rules narrow what may be typed later; they never refuse what a device holds.
// An inverted scale (zero-scale current above the full-scale one) passes as long as each value
// lies within its definition; outside the definition it is still refused.
TEST_F(ValueCheck, RunTimeLimitsOfTheInputRulesDoNotRefuseHeldValues) {
    auto model = Model("RB16T5-SQ7_2");
    for (const char* input : {"", "2"}) {
        const std::string zero = std::string("zinp") + input, full = std::string("finp") + input;
        model->Find(zero).Value().SetWord(0, 20000);  // 20.000 mA
        model->Find(full).Value().SetWord(0, 4000);   //  4.000 mA
        model->OnChanged(model->IndexOf(zero));
        model->OnChanged(model->IndexOf(full));
        ASSERT_EQ(model->Find(zero).Maximum(), 4000) << "the rules ran";
    }
    for (const ValueProblem& p : CheckValues(*model)) ADD_FAILURE() << DescribeProblem(p);

    model->Find("zinp").Value().SetWord(0, 20001);
    const auto problems = CheckValues(*model);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].index, model->IndexOf("zinp"));
    EXPECT_EQ(problems[0].allowed, KeyText("val.range", {"4.000", "20.000"}));
}

// A configuration file's register number that no register can hold is refused as the file holds
// it, whatever the register kept; a new value clears it.
TEST_F(ValueCheck, AFileNumberNoRegisterHoldsIsRefusedUntilReplaced) {
    auto model = Model("RB16KT5QA");
    CParInterface& panid = model->Find("panid");
    panid.Value().SetWord(0, 70000 & 0xFFFF);
    panid.KeepFileValue(0, 70000);
    CParInterface& rate = model->Find("rate");
    rate.KeepFileValue(0, -1);
    auto problems = CheckValues(*model);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].index, model->IndexOf("rate"));
    EXPECT_EQ(problems[0].value, "-1");
    EXPECT_EQ(problems[0].allowed,
              KeyText("val.list", {"9600 bit/s, 19200 bit/s, 38400 bit/s, 115200 bit/s"}));
    EXPECT_EQ(problems[1].index, model->IndexOf("panid"));
    EXPECT_EQ(problems[1].value, "70000");
    EXPECT_EQ(problems[1].allowed, KeyText("val.range", {"0000", "FFFE"}));
    EXPECT_EQ(panid.GetText(), "70000") << "shown as the file holds it, not as 1170";

    panid.SetText("1170");
    rate.SetNumber(1);
    EXPECT_TRUE(CheckValues(*model).empty());
    EXPECT_EQ(panid.GetText(), "1170");
}
