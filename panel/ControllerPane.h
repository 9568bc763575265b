// Coinpad --emulate: a window beside the panel with what the simulated
// vending machine controller sees - its credit, the changer's state in its
// eyes, the last status it received, the tube counts - and the decoded bus
// traffic with the controller's events.  Everything comes from vendbox's
// output (see CoinpadEmulation.h); nothing here talks to the library.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QWidget>

class CVendboxProcess;
class QCheckBox;
class QLabel;
class QPlainTextEdit;

class CControllerPane : public QWidget {
    Q_OBJECT

public:
    // What one "controller sees: ..." line of vendbox says.
    struct View {
        QString credit;        // as shown, e.g. "0.50"
        QString changer;       // its set-up stage ("ready", ...) or "offline"; empty: none
        QList<int> tubes;      // count per coin type (16), empty when no changer
        QByteArray lastStatus; // the last data answer to a POLL, without checksum
    };
    // false when `line` is not such a line.
    static bool ParseView(const QString &line, View *view);
    // The changer status bytes in words, e.g. "coins deposited: type 2 to
    // cash box"; empty for none.
    static QString DescribeStatus(const QByteArray &status);

    // A window of `panel` (so that the modal panel leaves it usable) that
    // follows the panel: shown with it, placed at its right.  Places the
    // panel too, so that the two fit on the screen side by side.
    explicit CControllerPane(QWidget *panel);
    ~CControllerPane() override;

    // Shows what `vendbox` prints from now on (and what it printed so far).
    void Attach(CVendboxProcess *vendbox);

    // Shown values, for tests.
    QString CreditText() const;
    QString LastStatusText() const;
    QString TubesText() const;
    QString ChangerText() const;
    QString LogText() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void TakeLines();
    void AddLine(const QString &line);
    void ShowView(const View &view);
    void AppendLog(const QString &line, bool controllerEvent);
    void PlaceWithPanel();
    void FollowPanel();

    QWidget *m_panel;
    CVendboxProcess *m_vendbox = nullptr;
    QLabel *m_credit;
    QLabel *m_changer;
    QLabel *m_lastStatus;
    QLabel *m_tubes;
    QCheckBox *m_idlePolls;
    QPlainTextEdit *m_log;
    // A POLL line waits until the next line shows whether it found
    // anything: POLL -> ACK pairs of an idle changer are left out unless
    // asked for.
    QString m_heldPoll;
    bool m_followLog = true;  // the log is scrolled to its end
};
