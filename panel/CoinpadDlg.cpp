#include "CoinpadDlg.h"

#include <QDebug>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>

#include <cstdint>

namespace {

// The icon in the sizes the window system asks for (rendered from
// panel/coinpad.svg at build time).
QIcon LoadCoinpadIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48, 128})
        icon.addFile(QStringLiteral(":/coinpad/coinpad-%1.png").arg(size), QSize(size, size));
    return icon;
}

// The dialog's font: 8-point sans.  "MS Sans Serif" where it exists, else
// whatever sans the system has.
QFont DialogFont() {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

// n * numerator / denominator rounded to the nearest, as dialog units are
// mapped (half away from zero).
int MulDiv(int n, int numerator, int denominator) {
    const long long p = static_cast<long long>(n) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(p >= 0 ? (p + half) / denominator : (p - half) / denominator);
}

}  // namespace

CCoinpadDlg::CCoinpadDlg(QWidget *parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(LoadCoinpadIcon()) {
    setObjectName(QString::number(IDD));
    setWindowTitle(QStringLiteral("MDB Slave Coin Acceptor"));
    setFont(DialogFont());

    // In the order of the dialog's template, which is also the tab order.
    QPushButton *coin010 = AddButton(IDC_COIN_0_10, "0.10", {8, 9, 50, 14});
    QPushButton *coin020 = AddButton(IDC_COIN_0_20, "0.20", {7, 27, 50, 14});
    QPushButton *coin050 = AddButton(IDC_COIN_0_50, "0.50", {7, 45, 50, 14});
    QPushButton *coin100 = AddButton(IDC_COIN_1_00, "1.00", {7, 63, 50, 14});
    QPushButton *reset = AddButton(IDC_RESET, "Reset", {92, 9, 50, 14});
    QPushButton *reject = AddButton(IDC_REJECT, "Reject", {92, 27, 50, 14});
    QPushButton *exit = AddButton(IDC_EXIT, "&Exit", {49, 129, 50, 14});
    exit->setDefault(true);

    // The frame around the buttons: last in the template, so beneath them.
    m_frame = new QGroupBox(this);
    m_frame->setGeometry(MapDialogRect({2, 0, 146, 147}));
    m_frame->lower();

    QWidget::setTabOrder(coin010, coin020);
    QWidget::setTabOrder(coin020, coin050);
    QWidget::setTabOrder(coin050, coin100);
    QWidget::setTabOrder(coin100, reset);
    QWidget::setTabOrder(reset, reject);
    QWidget::setTabOrder(reject, exit);

    connect(coin010, &QPushButton::clicked, this, [this] { OnCoin(0); });
    connect(coin020, &QPushButton::clicked, this, [this] { OnCoin(1); });
    connect(coin050, &QPushButton::clicked, this, [this] { OnCoin(2); });
    connect(coin100, &QPushButton::clicked, this, [this] { OnCoin(3); });
    connect(reset, &QPushButton::clicked, this, &CCoinpadDlg::OnReset);
    connect(reject, &QPushButton::clicked, this, &CCoinpadDlg::OnReject);
    connect(exit, &QPushButton::clicked, this, &QDialog::accept);

    // A modal frame: the size of the template, not resizable.
    setFixedSize(MapDialogRect({0, 0, 150, 150}).size());
}

CCoinpadDlg::~CCoinpadDlg() {
    // A dialog dropped without having ended still takes its role along.
    OnDestroy();
}

int CCoinpadDlg::DoModal() { return exec(); }

QPushButton *CCoinpadDlg::Button(int id) const {
    return findChild<QPushButton *>(QString::number(id), Qt::FindDirectChildrenOnly);
}

QRect CCoinpadDlg::MapDialogRect(const QRect &dialogUnits) const {
    const QFontMetrics metrics(font());
    const int baseX = metrics.averageCharWidth();
    const int baseY = metrics.height();
    return QRect(MulDiv(dialogUnits.x(), baseX, 4), MulDiv(dialogUnits.y(), baseY, 8),
                 MulDiv(dialogUnits.width(), baseX, 4), MulDiv(dialogUnits.height(), baseY, 8));
}

MASTER_ACCEPTOR_CONFIG CCoinpadDlg::ChangerConfig() const {
    MASTER_ACCEPTOR_CONFIG config{};
    // The role keeps these two and never uses them; 32 bits is all the
    // record has room for.
    config.dwUserData = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    config.hWnd = static_cast<uint32_t>(winId());
    config.nDevice = 0;
    config.nFeatureLevel = 2;
    config.nCurrencyCode = 0x1978;  // 1: an ISO 4217 number follows; 978: the euro
    config.nScalingFactor = 1;      // credits are in cents
    config.nDecimalPlaces = 2;
    config.nCoinRouting = 0x000F;   // coin types 0 to 3 may go to the tubes
    const uint8_t credits[] = {10, 20, 50, 100};
    for (size_t i = 0; i < sizeof credits; ++i) config.abCoinCredit[i] = credits[i];
    return config;
}

void CCoinpadDlg::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (!m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
}

void CCoinpadDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);  // caption and task bar alike

    const MASTER_ACCEPTOR_CONFIG config = ChangerConfig();
    // Debug traces only: the panel shows no messages of its own, and its
    // buttons go on calling the role's exports (which then fail).  qDebug
    // ends the line itself.
    if (!MasterAcceptorCreate(&config)) qDebug().noquote() << "Failed to create reader";

    if (QPushButton *exit = Button(IDC_EXIT)) exit->setFocus();
}

void CCoinpadDlg::done(int result) {
    QDialog::done(result);
    OnDestroy();
}

void CCoinpadDlg::OnDestroy() {
    // Only a dialog that started the role stops it; and only once.
    if (!m_initialised || m_destroyed) return;
    m_destroyed = true;
    if (!MasterAcceptorDestroy()) qDebug().noquote() << "Failed to destroy reader";
}

void CCoinpadDlg::OnCoin(uint32_t coinType) {
    // Into the cash box (routing 0).  The controller sees the coin at its
    // next POLL; the panel shows nothing, so the result is not looked at.
    (void)MasterAcceptorDeposit(0, coinType);
}

void CCoinpadDlg::OnReset() { (void)MasterAcceptorReset(); }

void CCoinpadDlg::OnReject() {
    // A button without a deed: nothing goes to the controller.
}

QPushButton *CCoinpadDlg::AddButton(int id, const char *text, const QRect &dialogUnits) {
    auto *button = new QPushButton(QString::fromLatin1(text), this);
    button->setObjectName(QString::number(id));
    button->setGeometry(MapDialogRect(dialogUnits));
    return button;
}
