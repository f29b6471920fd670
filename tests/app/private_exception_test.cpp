/*
 * Tests how CPrivateException turns each of its constructor forms into a message and a kind. A
 * keyed error looks its text up in the global resources and fills in its inserts. When no language
 * is loaded it falls back to the bare key. Literal text, empty construction and a
 * CMessageFormatter built from an errno each map to a fixed kind. GetErrorMessage copies the
 * message into a caller's buffer, cutting at the buffer size without splitting a UTF-8 character.
 */
#include "app/private_exception.h"

#include <gtest/gtest.h>

#include "test_support.h"

TEST(PrivateException, KeyedMessageIsFormattedOrBareKey) {
    // With no language loaded there is no text for "unknowndev", so Message gives the key itself
    // and the insert 12 is dropped.
    g_resources.Init();
    EXPECT_EQ(CPrivateException(CPrivateException::Key{"unknowndev"}, {int32_t{12}}).Message(),
              "unknowndev");

    // Once English is loaded the placeholder is filled, so the checks look for "12" and for no
    // leftover '%' instead of the exact wording.
    testing_support::LoadEnglish();
    std::string text =
        CPrivateException(CPrivateException::Key{"unknowndev"}, {int32_t{12}}).Message();
    EXPECT_NE(text.find("12"), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
}

TEST(PrivateException, LiteralFormsAndSignals) {
    // The literal "PROTECT" is the protect signal and also stays its own message.
    CPrivateException protect(std::string("PROTECT"));
    EXPECT_TRUE(protect.IsProtect());
    EXPECT_EQ(protect.Message(), "PROTECT");
    // A default-built error is the cancel signal and has an empty message.
    CPrivateException cancelled;
    EXPECT_TRUE(cancelled.IsCancelled());
    // The buffer is prefilled so the check sees an empty string actually written; the call still
    // returns true.
    char buf[8] = "xxxxxxx";
    EXPECT_TRUE(cancelled.GetErrorMessage(buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(CPrivateException(CMessageFormatter(ENOENT)).Message(), "No such file or directory");
}

TEST(PrivateException, GetErrorMessageTruncates) {
    CPrivateException e(std::string(2000, 'a'));
    char buf[512];
    e.GetErrorMessage(buf, sizeof buf);
    // 2000 bytes into a 512-byte buffer leave 511 bytes of text plus the terminator.
    EXPECT_EQ(std::string(buf).size(), 511u);
    // A multi-byte character is never cut in two.
    CPrivateException jp(std::string("\xE3\x81\x82\xE3\x81\x84"));  // two 3-byte characters
    // Five bytes hold four bytes of text: the first 3-byte character fits, and the one byte left
    // is not enough for the second, so three bytes remain.
    char small[5];
    jp.GetErrorMessage(small, sizeof small);
    EXPECT_STREQ(small, "\xE3\x81\x82");
}

// Code tells errors apart by their kind, whatever their message says.
TEST(PrivateException, EveryFormCarriesAKind) {
    testing_support::LoadEnglish();
    const struct {
        const char* form;
        CPrivateException error;
        ErrorKind kind;
    } cases[] = {
        {"empty", CPrivateException(), ERR_CANCELLED},
        {"empty text", CPrivateException(std::string()), ERR_CANCELLED},
        {"PROTECT", CPrivateException(std::string(CPrivateException::kProtect)), ERR_PROTECTED},
        {"other text", CPrivateException(std::string("line: 3")), ERR_COMMUNICATION},
        {"system text", CPrivateException(CMessageFormatter(ENOENT)), ERR_FILE},
        {"key", CPrivateException(CPrivateException::Key{"diffdev"}), ERR_COMMUNICATION},
        {"key and kind", CPrivateException(ERR_VALUE, CPrivateException::Key{"iperr"}), ERR_VALUE},
        {"text and kind", CPrivateException(ERR_TIMEOUT, std::string("late")), ERR_TIMEOUT},
        {"system text and kind", CPrivateException(CMessageFormatter(EIO), ERR_COMMUNICATION),
         ERR_COMMUNICATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(c.error.Kind(), c.kind);
        // IsCancelled and IsProtect agree with Kind: each is true exactly for its own kind.
        EXPECT_EQ(c.error.IsCancelled(), c.kind == ERR_CANCELLED);
        EXPECT_EQ(c.error.IsProtect(), c.kind == ERR_PROTECTED);
    }
    // The signals keep their texts; a kind given with a key keeps the key's finished text.
    EXPECT_EQ(cases[2].error.Message(), "PROTECT");
    EXPECT_EQ(cases[6].error.Message(), g_resources.GetMessageText("iperr"));
    // A refused password is no "PROTECT" text, yet the device is still protected.
    const CPrivateException refused(ERR_PROTECTED, CPrivateException::Key{"autherr"});
    EXPECT_TRUE(refused.IsProtect());
    EXPECT_FALSE(refused.IsCancelled());
}
