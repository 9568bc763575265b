#include "ControllerPane.h"

#include <QCheckBox>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QVBoxLayout>

#include <algorithm>

#include "CoinpadEmulation.h"

namespace {

// The panel's coins, coin types 0 to 3.
const char *const kCoinNames[] = {"0.10", "0.20", "0.50", "1.00"};

const QString kViewPrefix = QStringLiteral("controller sees: ");
const QString kEventPrefix = QStringLiteral("controller: ");

// Lines kept in the log window.
constexpr int kLogLines = 5000;
// Pixels between the panel and this window.
constexpr int kGap = 8;

}  // namespace

bool CControllerPane::ParseView(const QString &line, View *view) {
    // "controller sees: credit 0.50, changer ready, tubes 0 0 1 0 ... (16),
    //  last status 42 00" - the changer part only when the controller
    // looks after one, the last status once there was one.
    static const QRegularExpression pattern(QStringLiteral(
        "^controller sees: credit (-?[0-9]+(?:\\.[0-9]+)?)"
        "(?:, changer ([^,]+), tubes((?: [0-9]{1,3}){16})"
        "(?:, last status((?: [0-9A-F]{2})+))?)?$"));
    const QRegularExpressionMatch m = pattern.match(line);
    if (!m.hasMatch()) return false;
    View v;
    v.credit = m.captured(1);
    v.changer = m.captured(2);
    for (const QString &count : m.captured(3).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        v.tubes.append(count.toInt());
    for (const QString &byte : m.captured(4).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        v.lastStatus.append(static_cast<char>(byte.toUInt(nullptr, 16)));
    *view = v;
    return true;
}

QString CControllerPane::DescribeStatus(const QByteArray &status) {
    static const char *const kRouting[] = {"cash box", "tubes", "unused routing", "reject"};
    QStringList parts;
    for (qsizetype i = 0; i < status.size(); ++i) {
        const auto b = static_cast<uint8_t>(status[i]);
        if (b & 0x80) {  // 1YYYXXXX + coins left in the tube
            parts << QStringLiteral("%1 coins of type %2 dispensed by hand")
                         .arg((b >> 4) & 0x07)
                         .arg(b & 0x0F);
            ++i;
        } else if (b & 0x40) {  // 01RRXXXX + coins in the tube
            parts << QStringLiteral("coins deposited: type %1 to %2")
                         .arg(b & 0x0F)
                         .arg(QLatin1String(kRouting[(b >> 4) & 0x03]));
            ++i;
        } else if (b & 0x20) {
            parts << QStringLiteral("%1 slugs").arg(b & 0x1F);
        } else if (b == 0x0B) {
            parts << QStringLiteral("changer was reset");
        } else {
            parts << QStringLiteral("status %1").arg(QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0')));
        }
    }
    return parts.join(QStringLiteral("; "));
}

CControllerPane::CControllerPane(QWidget *panel) : QWidget(panel, Qt::Window), m_panel(panel) {
    setObjectName(QStringLiteral("controllerPane"));
    setWindowTitle(QStringLiteral("Simulated vending machine controller"));

    auto *layout = new QVBoxLayout(this);
    auto *heading = new QLabel(
        QStringLiteral("What the simulated controller (VMC) sees of the changer"), this);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    layout->addWidget(heading);

    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    m_credit = new QLabel(QStringLiteral("-"), this);
    m_credit->setObjectName(QStringLiteral("credit"));
    QFont creditFont = m_credit->font();
    creditFont.setBold(true);
    creditFont.setPointSizeF(creditFont.pointSizeF() * 1.5);
    m_credit->setFont(creditFont);
    m_changer = new QLabel(QStringLiteral("-"), this);
    m_changer->setObjectName(QStringLiteral("changer"));
    m_lastStatus = new QLabel(QStringLiteral("-"), this);
    m_lastStatus->setObjectName(QStringLiteral("lastStatus"));
    m_tubes = new QLabel(QStringLiteral("-"), this);
    m_tubes->setObjectName(QStringLiteral("tubes"));
    for (QLabel *label : {m_credit, m_changer, m_lastStatus, m_tubes}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // A long status (a changer that answers a POLL with a lot) must
        // not widen the window: the text is cut, and whole in the tip.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    form->addRow(QStringLiteral("Credit:"), m_credit);
    form->addRow(QStringLiteral("Changer:"), m_changer);
    form->addRow(QStringLiteral("Last status:"), m_lastStatus);
    form->addRow(QStringLiteral("Tube counts:"), m_tubes);
    layout->addLayout(form);

    m_idlePolls = new QCheckBox(QStringLiteral("Show POLLs that found nothing"), this);
    m_idlePolls->setObjectName(QStringLiteral("idlePolls"));
    layout->addWidget(m_idlePolls);

    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QStringLiteral("log"));
    m_log->setReadOnly(true);
    m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_log->setMaximumBlockCount(kLogLines);
    m_log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(m_log, 1);
    // The log follows its end while it is scrolled to the end, and stays
    // where the user scrolled back to otherwise.
    QScrollBar *bar = m_log->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { m_followLog = value >= bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_followLog) bar->setValue(maximum);
    });

    PlaceWithPanel();
    m_panel->installEventFilter(this);
}

void CControllerPane::PlaceWithPanel() {
    // As wide as the screen leaves room for beside the panel (window
    // frames are not known before the windows are shown: room is left for
    // them), the pair centred.
    const QScreen *screen = m_panel->screen();
    const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    constexpr int kFrames = 2 * 16;
    const int panelWidth = m_panel->frameGeometry().width();
    const int width = std::clamp(room.width() - panelWidth - kGap - kFrames, 400, 740);
    const int height = 420;
    resize(width, height);
    const int pair = panelWidth + kGap + width + kFrames;
    m_panel->move(room.left() + std::max(0, (room.width() - pair) / 2),
                  room.top() + std::max(0, (room.height() - height) / 2));
}

CControllerPane::~CControllerPane() {
    if (m_panel) m_panel->removeEventFilter(this);
}

void CControllerPane::Attach(CVendboxProcess *vendbox) {
    m_vendbox = vendbox;
    connect(vendbox, &CVendboxProcess::linesArrived, this, &CControllerPane::TakeLines);
    connect(vendbox, &CVendboxProcess::ended, this, [this](int exitCode) {
        TakeLines();
        AppendLog(QStringLiteral("vendbox ended (status %1): the box is gone").arg(exitCode),
                  true);
        m_changer->setText(QStringLiteral("no box"));
    });
    TakeLines();
}

QString CControllerPane::CreditText() const { return m_credit->text(); }
QString CControllerPane::LastStatusText() const { return m_lastStatus->text(); }
QString CControllerPane::TubesText() const { return m_tubes->text(); }
QString CControllerPane::ChangerText() const { return m_changer->text(); }
QString CControllerPane::LogText() const { return m_log->toPlainText(); }

bool CControllerPane::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_panel) {
        switch (event->type()) {
            case QEvent::Show:
                FollowPanel();
                show();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                if (isVisible()) FollowPanel();
                break;
            case QEvent::Hide:
                hide();
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CControllerPane::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The log opens at its end (the start-up's lines are above); its view
    // has just put its cursor, at the start, into sight.
    m_followLog = true;
    QScrollBar *bar = m_log->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void CControllerPane::FollowPanel() {
    // At the panel's right; at its left when the screen has no room on the
    // right; over the screen's right edge when it has room on neither.
    // (The window manager places the panel: it is not moved from here.)
    const QRect panel = m_panel->frameGeometry();
    const int width = frameGeometry().width();
    int left = panel.right() + 1 + kGap;
    if (QScreen *screen = m_panel->screen()) {
        const QRect room = screen->availableGeometry();
        if (left + width > room.right() + 1) {
            left = panel.left() - kGap - width;
            if (left < room.left()) left = std::max(room.left(), room.right() + 1 - width);
        }
    }
    move(left, panel.top());
}

void CControllerPane::TakeLines() {
    if (!m_vendbox) return;
    for (const QString &line : m_vendbox->TakeLines()) AddLine(line);
}

void CControllerPane::AddLine(const QString &line) {
    View view;
    if (ParseView(line, &view)) {
        ShowView(view);
        return;
    }
    if (line.startsWith(kEventPrefix)) {
        AppendLog(line, true);
        return;
    }
    // The bus trace, without the POLL -> ACK pairs of an idle changer
    // unless they are wanted.
    if (!m_idlePolls->isChecked()) {
        if (line.endsWith(QStringLiteral("-> changer POLL"))) {
            if (!m_heldPoll.isEmpty()) AppendLog(m_heldPoll, false);
            m_heldPoll = line;
            return;
        }
        if (!m_heldPoll.isEmpty() && line.endsWith(QStringLiteral("changer -> VMC ACK"))) {
            m_heldPoll.clear();
            return;
        }
    }
    if (!m_heldPoll.isEmpty()) AppendLog(m_heldPoll, false);
    m_heldPoll.clear();
    AppendLog(line, false);
}

void CControllerPane::ShowView(const View &view) {
    m_credit->setText(view.credit);
    m_changer->setText(view.changer.isEmpty() ? QStringLiteral("-") : view.changer);
    if (view.lastStatus.isEmpty()) {
        m_lastStatus->setText(QStringLiteral("-"));
    } else {
        const QString hex = QString::fromLatin1(view.lastStatus.toHex(' ').toUpper());
        m_lastStatus->setText(hex + QStringLiteral("  (") + DescribeStatus(view.lastStatus) +
                              QStringLiteral(")"));
        m_lastStatus->setToolTip(m_lastStatus->text());
    }
    QStringList tubes;
    for (qsizetype type = 0; type < view.tubes.size(); ++type) {
        if (type < 4)
            tubes << QStringLiteral("%1: %2").arg(QLatin1String(kCoinNames[type])).arg(view.tubes[type]);
        else if (view.tubes[type] != 0)
            tubes << QStringLiteral("type %1: %2").arg(type).arg(view.tubes[type]);
    }
    m_tubes->setText(tubes.isEmpty() ? QStringLiteral("-") : tubes.join(QStringLiteral("   ")));
}

void CControllerPane::AppendLog(const QString &line, bool controllerEvent) {
    QTextCharFormat format;
    if (controllerEvent) {
        format.setFontWeight(QFont::Bold);
        format.setForeground(QColor(0x1a, 0x5f, 0x9e));
    }
    // A cursor of its own: the view's cursor (a selection of the user)
    // stays where it is.
    QTextCursor cursor(m_log->document());
    cursor.movePosition(QTextCursor::End);
    if (!m_log->document()->isEmpty()) cursor.insertBlock(QTextBlockFormat(), format);
    cursor.insertText(line, format);
}
