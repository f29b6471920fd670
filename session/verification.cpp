/*
 * Reads a unit back after a download and compares it with the model, then words any mismatches for
 * the user. VerifyDevice builds a mapping image from the model, reads the device into it, and
 * compares each compared parameter word by word. WriteAndVerify runs the write and then the verify
 * as two progress passes. A false from the write or the read is passed on as false, while a
 * mismatch is thrown with text from VerifyFailureText.
 */
#include "session/verification.h"

#include <algorithm>
#include <span>
#include <utility>

#include "app/private_exception.h"
#include "modbus/modbus_interface.h"
#include "model/modbus_mapping.h"

namespace {

std::string DisplayText(const CDevInterface& model, int index, const CParInterface& p) {
    return model.AdjustText(index, p.GetDisplayText());
}

}  // namespace

// A parameter with no value words is skipped, and so is any parameter with a PARF_READONLY or
// PARF_OPERATION flag.
bool IsVerified(const CParInterface& parameter) {
    return parameter.Value().Count() > 0 &&
           (parameter.Flags() & (PARF_READONLY | PARF_OPERATION)) == 0;
}

std::optional<VerifyResult> VerifyDevice(CModbusInterface& master, const CDevInterface& model,
                                         TransferProgress& progress) {
    // CloseGuard closes the master on every exit, including a false from ReadBlocks or an
    // exception.
    master.Open();
    CloseGuard close(master);
    // The same blocks as the download wrote, so that each written block is read back once.
    CModbusMapping image;
    image.AddModel(model);
    if (!ReadBlocks(master, image, progress)) return std::nullopt;

    VerifyResult result;
    for (int i = 0; i < model.Count(); ++i) {
        const CParInterface& p = model.At(i);
        if (!IsVerified(p)) continue;
        ++result.compared;
        // Fetch fills a copy, so the model's parameter keeps the value that was written and held
        // carries the device's.
        CParInterface held = p;
        image.Fetch(held.Value());
        const std::span<const uint16_t> a = p.Value().Words();
        const std::span<const uint16_t> b = std::as_const(held).Value().Words();
        // The four-iterator std::equal also counts word vectors of different lengths as a
        // difference.
        if (std::equal(a.begin(), a.end(), b.begin(), b.end())) continue;
        result.differences.push_back({i, DisplayText(model, i, p), DisplayText(model, i, held)});
    }
    return result;
}

std::string VerifyFailureText(const CDevInterface& model, const VerifyResult& result,
                              size_t maxLines) {
    std::string lines;
    size_t shown = 0;
    for (const VerifyDifference& d : result.differences) {
        // With 5 differences and maxLines 3, three lines are listed and then one "verifymore" line
        // with 2.
        if (shown == maxLines) {
            lines +=
                "\n" + g_resources.Message(
                           "verifymore", {static_cast<int32_t>(result.differences.size() - shown)});
            break;
        }
        lines += "\n" + g_resources.Message("verifyline",
                                            {model.At(d.index).GetLabel(), d.written, d.held});
        ++shown;
    }
    return g_resources.Message("verifyerr", {static_cast<int32_t>(result.differences.size()),
                                             int32_t{result.compared}, lines});
}

bool WriteAndVerify(CModbusInterface& master, CDevInterface& model, TransferProgress& progress,
                    bool verify, std::optional<VerifyResult>* result, size_t maxLines) {
    if (!verify) return WriteToDevice(master, model, progress);
    progress.BeginPass(1, 2);
    if (!WriteToDevice(master, model, progress)) return false;
    progress.BeginPass(2, 2);
    std::optional<VerifyResult> found = VerifyDevice(master, model, progress);
    if (!found) return false;
    // result may be null. It is filled before the check so the caller still gets the differences
    // when the throw follows.
    if (result) *result = found;
    if (!found->Passed()) throw CPrivateException(VerifyFailureText(model, *found, maxLines));
    return true;
}
