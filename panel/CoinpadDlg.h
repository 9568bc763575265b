// The panel: caption "MDB Slave Coin Acceptor", four coin buttons, Reset,
// Reject and Exit in a frame.  Laid out in dialog units of its font, like
// the Windows dialog template it comes from (dialog 102), so that it keeps
// its proportions with any font.
//
// Each control carries its id as its object name ("1000" to "1005", "1"
// for Exit), so that tests and tools find it by id.
//
// Life: the first show is the dialog's initialisation (the icon, then the
// coin changer role through MasterAcceptorCreate); its end (Exit, Enter,
// Esc, the window's close button) is the window's destruction, which stops
// the role through MasterAcceptorDestroy.  A click calls one export and
// returns; nothing on the panel changes.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QRect>

#include "vendlink.h"

class QGroupBox;
class QPushButton;

class CCoinpadDlg : public QDialog {
    Q_OBJECT

public:
    // Ids of the dialog and its controls.
    enum {
        IDD = 102,
        IDC_COIN_0_10 = 1000,
        IDC_COIN_0_20 = 1001,
        IDC_COIN_0_50 = 1002,
        IDC_COIN_1_00 = 1003,
        IDC_RESET = 1004,
        IDC_REJECT = 1005,
        IDC_EXIT = 1,  // the dialog's OK button
    };

    explicit CCoinpadDlg(QWidget *parent = nullptr);
    ~CCoinpadDlg() override;

    // Runs the panel modally; returns how it ended (QDialog::Accepted for
    // Exit or Enter, QDialog::Rejected for Esc or the close button).
    int DoModal();

    // The push button with id `id`, or nullptr.
    QPushButton *Button(int id) const;

    // A rectangle in dialog units as pixels: x and width in quarters of the
    // dialog font's average character width, y and height in eighths of
    // its height.
    QRect MapDialogRect(const QRect &dialogUnits) const;

    // The record MasterAcceptorCreate gets: a level-2 euro changer taking
    // 0.10, 0.20, 0.50 and 1.00 (coin types 0 to 3, all allowed into the
    // tubes, credits in cents).
    MASTER_ACCEPTOR_CONFIG ChangerConfig() const;

    // The end of the dialog: also its window's end (see OnDestroy).
    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The dialog's initialisation, at its first show: the icon, the coin
    // changer role, the focus on the default button.
    void OnInitDialog();
    // The window's end: stops the changer role.  Once.
    void OnDestroy();

    void OnCoin(uint32_t coinType);
    void OnReset();
    void OnReject();

    QPushButton *AddButton(int id, const char *text, const QRect &dialogUnits);

    // The program's icon, in the caption and the task bar.  There is no
    // minimised dialog to paint it into, nor a drag image to hand out:
    // the window system shows the window icon for both.
    QIcon m_hIcon;
    QGroupBox *m_frame = nullptr;
    bool m_initialised = false;
    bool m_destroyed = false;
};
