// The device password window: asks for the password of a protected device.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "app/resource_database.h"
#include "session/password.h"

class QCheckBox;
class QLineEdit;
class CModbusInterface;

class CPassDialog : public QDialog, public CResourceManager {
    Q_OBJECT
public:
    explicit CPassDialog(QWidget* parent = nullptr);

    // Runs modally: the password typed on OK, nothing when the user cancels.
    std::optional<std::string> Run();

    // OK: an empty field does nothing; a password that cannot be sent is refused with its
    // message and the window stays open.
    void accept() override;

    QLineEdit* Field() const { return m_field; }
    QCheckBox* ShowBox() const { return m_show; }
    const PasswordWords& Words() const { return m_words; }

private:
    QLineEdit* m_field;
    QCheckBox* m_show;
    PasswordWords m_words{};
};

enum PasswordOutcome { PASSWORD_ACCEPTED, PASSWORD_DECLINED, PASSWORD_REFUSED };

// Asks for the password of the protected device on the open master and sends it. Says why the
// device stays locked in a message box: "stopcom" when the user cancels, the refusal otherwise.
PasswordOutcome UnlockDevice(QWidget* parent, CModbusInterface& master);
