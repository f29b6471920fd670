/*
 * The device password window and the function that runs it and sends the password over a Modbus
 * master. The constructor places a prompt, a hidden password field capped at kPasswordMaxLength
 * characters with a check box that shows it, and OK and Cancel, all in dialog units. accept()
 * packs the typed text into PasswordWords and closes the window only when packing succeeds; Run()
 * then hands back the field's text. UnlockDevice runs the window, sends the text with
 * SendPassword, and turns a cancel, a CPrivateException or success into a PasswordOutcome, with a
 * message box for the first two.
 */
#include "ui/pass_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/private_exception.h"
#include "modbus/modbus_interface.h"
#include "session/device_session.h"
#include "ui/window_utils.h"

namespace {
constexpr int kDialogId = 138;
constexpr int kPasswordMaxLength = 16;  // eight registers of two characters
}  // namespace

CPassDialog::CPassDialog(QWidget* parent)
    : QDialog(parent), m_field(new QLineEdit(this)), m_show(new QCheckBox("Show", this)) {
    ApplyUIFont(this);
    setWindowTitle("Authentication");
    const QFont f = font();
    auto* prompt = new QLabel("A password is needed to access the device.", this);
    auto* label = new QLabel("Password", this);
    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Cancel", this);
    SetControlId(prompt, 1079);
    SetControlId(label, 1080);
    SetControlId(m_field, 1081);
    SetControlId(ok, 1);
    SetControlId(cancel, 2);
    PlaceInDialogUnits(prompt, 7, 7, 286, 10);
    PlaceInDialogUnits(label, 7, 23, 51, 10);
    PlaceInDialogUnits(m_field, 62, 21, 150, 14);
    // Hidden as typed, unless the user wants to check it; the device takes 16 characters.
    SetControlId(m_show, 1084);
    PlaceInDialogUnits(m_show, 217, 23, 76, 10);
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setMaxLength(kPasswordMaxLength);
    connect(m_show, &QCheckBox::toggled, this, [this](bool on) {
        m_field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
    });
    PlaceInDialogUnits(ok, 298, 7, 50, 14);
    PlaceInDialogUnits(cancel, 298, 24, 50, 14);
    // Enter presses OK, so it also goes through the checks in accept().
    ok->setDefault(true);
    // The fixed size is in the same dialog units as the placed controls, converted with the font
    // that ApplyUIFont set.
    setFixedSize(DluX(f, 355), DluY(f, 46));
    connect(ok, &QPushButton::clicked, this, &CPassDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    ApplyDialogTexts(kDialogId, this);
}

void CPassDialog::accept() {
    PasswordWords words{};
    const PasswordCheck check = PackPassword(FromQ(m_field->text()), words);
    // An empty field leaves the window open and shows no message.
    if (check == PasswordCheck::Empty) return;
    if (check != PasswordCheck::Ok) {
        // Every other failed check shows the message for its own kind of failure, and the window
        // stays open.
        ShowMessage(this, g_resources.GetMessageText(PasswordErrorKey(check)), MessageIcon::Error);
        return;
    }
    // m_words changes only on success, so Words() holds the packing of the last accepted password.
    m_words = words;
    QDialog::accept();
}

std::optional<std::string> CPassDialog::Run() {
    // The dialog still exists after exec() returns, so the field still holds the accepted text.
    if (exec() != QDialog::Accepted) return std::nullopt;
    return FromQ(m_field->text());
}

PasswordOutcome UnlockDevice(QWidget* parent, CModbusInterface& master) {
    CPassDialog dialog(parent);
    const std::optional<std::string> typed = dialog.Run();
    if (!typed) {
        // The dialog is closed but still alive in this scope, so it can still parent the message
        // box.
        ShowMessage(&dialog, g_resources.GetMessageText("stopcom"), MessageIcon::Warning);
        return PASSWORD_DECLINED;
    }
    try {
        // Only a CPrivateException becomes PASSWORD_REFUSED with its message; any other exception
        // leaves this function.
        SendPassword(master, *typed);
    } catch (const CPrivateException& e) {
        ShowMessage(&dialog, e.Message(), MessageIcon::Error);
        return PASSWORD_REFUSED;
    }
    return PASSWORD_ACCEPTED;
}
