/*
 * Saves a device model's settings as an XML document and loads such a document back into a new
 * settings model. Saving writes a header of application, file type, format version, type code and
 * device version, then one "parameter" element per register word, tagged with that word's address.
 * Loading checks the header, then the format version, then creates the model from the stored type
 * code and version, and fills each register word by looking up its address. Each failure becomes a
 * file error key: "illfileerr" for an unreadable file or header, "verfileerr" for an unknown
 * format version, "desfileerr" for no matching model or a missing parameter.
 */
#include "session/config_file.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "app/private_exception.h"
#include "app/xml_reader_writer.h"
#include "model/dev_types.h"
#include "platform/text.h"

namespace {

// Leading space, an optional sign and decimal digits; 0 without digits.
int64_t ParseNumber(const std::string& text) {
    // When the number does not fit, strtoll returns its nearest limit. For example, "  -12abc"
    // gives -12 and "abc" gives 0.
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The same as a 32-bit long reads it.
int32_t ParseInt(const std::string& text) {
    // "5000000000" gives 2147483647. Callers that then cast to 16 bits keep only the low bits, so
    // "70000" becomes 4464.
    return static_cast<int32_t>(std::clamp<int64_t>(ParseNumber(text), INT32_MIN, INT32_MAX));
}

// Marked noreturn so callers need no value or return after it.
[[noreturn]] void Fail(const char* key) {
    throw CPrivateException(ERR_FILE, CPrivateException::Key{key});
}

}  // namespace

void SaveConfiguration(CDevInterface& model, const std::string& path) {
    // Runs before any parameter value or FileWord is read below.
    model.PrepareStore();
    CXmlReaderWriter doc;
    doc.Create("root");
    doc.AddElement("/root", "application", "NORVELCO");
    doc.AddElement("/root", "filetype", "configuration");
    doc.AddElement("/root", "version", "1.1");
    doc.AddElement("/root", "device", platform::FormatC("%d", model.TypeCode()));
    // The version goes out as a signed 32-bit number and comes back through ParseInt and a uint32
    // cast. This restores the same bits: 0x80000001 is written as "-2147483647" and read back as
    // 0x80000001.
    doc.AddElement("/root", "devver",
                   platform::FormatC("%d", static_cast<int32_t>(model.Version())));
    // Each register word gets its own element: a block at address 100 with two words gives adrs
    // 100 and 101.
    for (int i = 0; i < model.Count(); ++i) {
        const CParInterface& p = model.At(i);
        const CParValue& v = p.Value();
        // A number of the file that no register holds goes back as it came, never cut.
        for (size_t k = 0; k < v.Count(); ++k)
            doc.AddElement("/root", "parameter",
                           platform::FormatC("%lld", static_cast<long long>(p.FileWord(k))), "adrs",
                           platform::FormatC("%d", static_cast<int>(v.Address() + k)));
    }
    doc.Save(path);
}

std::unique_ptr<CDevInterface> LoadConfiguration(const std::string& path) {
    CXmlReaderWriter doc;
    std::string version, device, devver;
    try {
        // Any CPrivateException from loading or from reading the header in this block is reported
        // as "illfileerr".
        doc.Load(path);
        if (doc.GetText("/root/application") != "NORVELCO" ||
            doc.GetText("/root/filetype") != "configuration")
            Fail("illfileerr");
        version = doc.GetText("/root/version");
        // A file without the device identity is as unusable as one without a header.
        device = doc.GetText("/root/device");
        devver = doc.GetText("/root/devver");
    } catch (const CPrivateException&) {
        Fail("illfileerr");
    }
    // Only the two known format versions pass; an empty or other text is "verfileerr".
    if (version != "1.0" && version != "1.1") Fail("verfileerr");

    const uint16_t typeCode = static_cast<uint16_t>(ParseInt(device));
    const uint32_t ver = static_cast<uint32_t>(ParseInt(devver));
    // Null when no model fits this type code and version.
    std::unique_ptr<CDevInterface> model = CDevType().CreateFor(typeCode, ver, DEV_SETTINGS);
    if (!model) Fail("desfileerr");

    try {
        for (int i = 0; i < model->Count(); ++i) {
            CParInterface& p = model->At(i);
            CParValue& v = p.Value();
            for (size_t k = 0; k < v.Count(); ++k) {
                // Each word is found by its own address, so the order of the elements in the file
                // does not matter.
                std::string text = doc.GetText(platform::FormatC(
                    "/root/parameter[@adrs='%d']", static_cast<int>(v.Address() + k)));
                const int64_t number = ParseNumber(text);
                // "-1" stores 65535 in the register. KeepFileValue then keeps -1 itself, which
                // FileWord gives back when the model is saved again.
                v.SetWord(k, static_cast<uint16_t>(ParseInt(text)));
                // Refused, not cut: the user sees and corrects what the file holds.
                if (number < 0 || number > 0xFFFF) p.KeepFileValue(k, number);
            }
            // Called once per parameter, after all of its words are set.
            model->OnChanged(i);
        }
    } catch (const CPrivateException&) {
        // Any CPrivateException from a missing parameter or a refused word becomes "desfileerr".
        // The model built so far is dropped.
        Fail("desfileerr");
    }
    return model;
}
