/*
 * vendlink.h - the one public header of libvendlink.
 *
 * libvendlink connects a PC to the payment buses of vending machines (MDB and
 * Executive) through a USB interface box.  Every exported function, record and
 * constant is declared here.  Conventions shared by every export:
 *
 *  - results are 32-bit: 1 for success, 0 for failure, unless stated;
 *  - on failure the reason is in the calling thread's last-error value, read
 *    with EngineGetLastError();  an export that fails for a reason of its own
 *    sets one of the ENGINE_ERROR_ codes, otherwise it leaves the value alone;
 *  - records are little-endian with 32-bit fields, packed exactly as the
 *    static assertions at the end of this header check;
 *  - no export prints or writes text.
 *
 * See docs/api.md for the full reference.
 */
#ifndef VENDLINK_H
#define VENDLINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define VENDLINK_CALL __stdcall
#  if defined(VENDLINK_BUILDING)
#    define VENDLINK_API __declspec(dllexport)
#  else
#    define VENDLINK_API __declspec(dllimport)
#  endif
#else
#  define VENDLINK_CALL
#  define VENDLINK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Boxes and firmware
 * ------------------------------------------------------------------------- */

/* Vendor id of every interface box; product ids of its states. */
#define VENDLINK_VENDOR_ID          0x0547u
#define VENDLINK_PRODUCT_LOADER     0x2235u /* no firmware: the controller's loader answers */
#define VENDLINK_PRODUCT_FIRMWARE   0x1002u /* firmware running, no device ID set */

/* Interface index: 0 to 255 is the n-th box in enumeration order, 256 and
 * above is a USB product id (the box whose device ID has these low 16 bits). */
#define VENDLINK_INDEX_FIRST_PRODUCT_ID 256u

/* ---------------------------------------------------------------------------
 * Host-to-interface link protocol
 * ------------------------------------------------------------------------- */

/* Link commands, written to pipe 0 (the first byte of the packet). */
#define LINK_CMD_VERSION            0x00u /* [0] -> [0x02, 0x0B] */
#define LINK_CMD_STATUS             0x01u /* [1] -> [modes, TH0, TL0, TH2, TL2] */
#define LINK_CMD_SELECT_MODE        0x02u /* [2, mode bits] */
#define LINK_CMD_STOP               0x03u /* [3, mode bits, echo] */
#define LINK_CMD_SET_TIMER          0x04u /* [4, eom hi, eom lo, answer hi, answer lo] */
#define LINK_CMD_EEPROM_READ        0x05u /* [5, word address, length] -> [status, data] */
#define LINK_CMD_EEPROM_WRITE       0x06u /* [6, word address, length, data] -> [status] */

/* Mode bits. */
#define MODE_MDB_CASHLESS_SLAVE     0x01u
#define MODE_MDB_BILL_SLAVE         0x02u
#define MODE_MDB_CHANGER_SLAVE      0x04u
#define MODE_EXE_SLAVE              0x10u
#define MODE_EXE_MASTER             0x40u
#define MODE_MDB_MASTER             0x80u

/* Single-byte packets with a fixed meaning on a data IN pipe. */
#define LINK_STOP_ECHO              0xAAu
#define LINK_NO_ANSWER_MDB          0xFEu
#define LINK_NO_ANSWER_EXE          0xFDu
#define MDB_ACK                     0x00u
#define MDB_NAK                     0xFFu

/* Longest packet on any pipe; longest EEPROM transfers in one packet. */
#define LINK_PACKET_SIZE            64u
#define LINK_EEPROM_READ_MAX        63u
#define LINK_EEPROM_WRITE_MAX       61u
/* Timer counts of the link timer values: 4000 counts a millisecond. */
#define LINK_TIMER_COUNTS_PER_MS    4000u

/* ---------------------------------------------------------------------------
 * Last-error codes
 * ------------------------------------------------------------------------- */

#define ENGINE_ERROR_NOT_CREATED     0x20000001u /* the family's role does not exist */
#define ENGINE_ERROR_NO_DEVICE       0x20000002u /* the firmware did not answer the probe */
#define ENGINE_ERROR_BAD_LENGTH      0x20000003u /* EEPROM transfer longer than one packet allows */
#define ENGINE_ERROR_NO_MEMORY       0x20000004u /* the role object could not be allocated */
#define ENGINE_ERROR_NO_SESSION      0x20000006u /* needs an open cashless session */
#define ENGINE_ERROR_NO_REVALUE      0x20000007u /* the reader's revalue limit is not yet known */
#define ENGINE_ERROR_FEATURE_LEVEL   0x20000008u /* the reader's feature level is below 3 */
/* Codes of this platform layer (not set by the bus roles themselves). */
#define ENGINE_ERROR_ALREADY_CREATED 0x20000009u /* Create while the family's role exists */
#define ENGINE_ERROR_BAD_WINDOW      0x2000000Au /* the window handle does not exist */
#define ENGINE_ERROR_TIMEOUT         0x2000000Bu /* nothing arrived within the time-out */
#define ENGINE_ERROR_BAD_ARGUMENT    0x2000000Cu /* a null address or a value out of range */
#define ENGINE_ERROR_QUEUE_FULL      0x2000000Du /* too many reports wait for the bus */
#define ENGINE_ERROR_BUSY            0x2000000Eu /* another program holds the box or its MDB master */
#define ENGINE_ERROR_OTHER_BOX       0x2000000Fu /* this process's MDB master runs on another box */
#define ENGINE_ERROR_RESERVED_ID     0x20000010u /* a device ID that would hide the box's state */

/* ---------------------------------------------------------------------------
 * Notification messages (posted to the window named in a configuration)
 * ------------------------------------------------------------------------- */

#define WM_CASHLESS_SLAVE_EVENT     0x0C00u
#define WM_ACCEPTOR_EVENT           0x0C01u
#define WM_EXE_SLAVE_EVENT          0x0C02u
#define WM_EXE_MASTER_EVENT         0x0C03u
#define WM_BILL_EVENT               0x0C04u
#define WM_READER_EVENT             0x0C05u

/* wParam of WM_CASHLESS_SLAVE_EVENT (lParam 0). */
#define CASHLESS_EV_READER_ENABLED   0u
#define CASHLESS_EV_READER_DISABLED  1u
#define CASHLESS_EV_VEND_REQUEST     2u
#define CASHLESS_EV_VEND_SUCCESS     3u
#define CASHLESS_EV_VEND_FAILURE     4u
#define CASHLESS_EV_REVALUE_REQUEST  5u

/* wParam of WM_EXE_SLAVE_EVENT (lParam 0). */
#define EXE_SLAVE_EV_DISPLAY         0u
#define EXE_SLAVE_EV_VEND            1u

/* wParam of WM_EXE_MASTER_EVENT (lParam: the credit sent for CREDIT_SENT, the
 * price for PRICE, else 0). */
#define EXE_MASTER_EV_READY          0u
#define EXE_MASTER_EV_CREDIT_SENT    1u
#define EXE_MASTER_EV_PRICE          2u
#define EXE_MASTER_EV_VEND_SUCCESS   3u
#define EXE_MASTER_EV_VEND_FAILURE   4u

/* wParam of WM_READER_EVENT (lParam 0). */
#define READER_EV_IDENTIFIED         0u
#define READER_EV_ENABLED            1u
#define READER_EV_DISABLED           2u
#define READER_EV_BEGIN_SESSION      3u
#define READER_EV_END_SESSION        4u
#define READER_EV_VEND_APPROVED      6u
#define READER_EV_VEND_DENIED        7u
#define READER_EV_VEND_SUCCESS_DONE  8u
#define READER_EV_VEND_FAILURE_DONE  9u
#define READER_EV_REVALUE_APPROVED   10u
#define READER_EV_REVALUE_DENIED     11u
#define READER_EV_DISPLAY            12u

/* wParam of WM_ACCEPTOR_EVENT (lParam: the record's dwUserData). */
#define ACCEPTOR_EV_READY            0u
#define ACCEPTOR_EV_FUNDS            1u
#define ACCEPTOR_EV_ESCROW_REQUEST   2u
#define ACCEPTOR_EV_RESET            3u
#define ACCEPTOR_EV_STATUS           4u
#define ACCEPTOR_EV_TUBE_STATUS      5u
#define ACCEPTOR_EV_DIAGNOSTIC       6u

/* wParam of WM_BILL_EVENT (lParam: the record's dwUserData). */
#define BILL_EV_PRESENT              0u
#define BILL_EV_STATUS               1u
#define BILL_EV_ESCROW               2u
#define BILL_EV_STACKED              3u
#define BILL_EV_RETURNED             4u
#define BILL_EV_REJECTED             5u
#define BILL_EV_RESET                6u

/* ---------------------------------------------------------------------------
 * Records.  All are packed: the static assertions below fix every size and
 * offset, so the layout is the same for every compiler.
 * ------------------------------------------------------------------------- */
#pragma pack(push, 1)

/* Head of every configuration record. */
typedef struct CONFIG_HEAD {
    uint32_t dwUserData;    /* client value, passed back by some roles */
    uint32_t hWnd;          /* window for notifications, 0 for none */
    uint32_t nDevice;       /* interface index */
} CONFIG_HEAD;

/* Coin changer emulation (MasterAcceptorCreate). */
typedef struct MASTER_ACCEPTOR_CONFIG {
    uint32_t dwUserData;
    uint32_t hWnd;
    uint32_t nDevice;
    uint32_t nFeatureLevel;   /* low byte: SETUP Z1 */
    uint32_t nCurrencyCode;   /* low 16 bits: SETUP Z2, Z3 */
    uint32_t nScalingFactor;  /* low byte: SETUP Z4 */
    uint32_t nDecimalPlaces;  /* low byte: SETUP Z5 */
    uint32_t nCoinRouting;    /* low 16 bits: SETUP Z6, Z7 */
    uint8_t  abCoinCredit[16];/* SETUP Z8 to Z23 */
} MASTER_ACCEPTOR_CONFIG;

/* MDB master (ReaderCreate, AcceptorCreate, BillCreate). */
typedef struct MDB_MASTER_CONFIG {
    uint32_t dwUserData;
    uint32_t hWnd;
    uint32_t nDevice;
    uint32_t nAnswerTimeout;   /* ms, 1 to 16; 0 = 5 */
    uint32_t nPollInterval;    /* ms; 0 = 100 */
    uint32_t nRetryPeriod;     /* cycles; 0 = 10 */
    uint32_t nFailLimit;       /* 0 = 10 */
    uint32_t nVMCFeatureLevel;
    uint32_t nReserved;
    uint32_t nDisplayColumns;
    uint32_t nDisplayRows;
    uint32_t nDisplayInfo;
    uint32_t nMaxPrice;
    uint32_t nMinPrice;
} MDB_MASTER_CONFIG;

/* Cashless device emulation (MasterCreate). */
typedef struct MASTER_CONFIG {
    uint32_t dwUserData;
    uint32_t hWnd;
    uint32_t nDevice;
    uint32_t nReserved1;
    uint32_t nFeatureLevel;
    uint16_t wCountryCode;
    uint16_t wReserved2;
    uint32_t nScaleFactor;
    uint32_t nDecimalPlaces;
    uint32_t nMaxResponseTime;
    uint32_t nMiscOptions;
    uint32_t nReserved3;
    char     szManufacturer[4];
    char     szSerialNumber[13];
    char     szModelNumber[13];
    uint16_t wSoftwareVersion;
} MASTER_CONFIG;

typedef struct MASTER_SESSION {
    uint32_t nFunds;
    uint32_t dwMediaId;
    uint32_t nPaymentType;
    uint32_t nPaymentData;
    uint8_t  abReserved[12];
} MASTER_SESSION;

typedef struct MASTER_INFO {
    uint32_t nFeatureLevel;
    uint32_t nDisplayColumns;
    uint32_t nDisplayRows;
    uint32_t nDisplayInfo;
    uint32_t nItemPrice;
    uint32_t nItemNumber;
    uint32_t nMinPrice;
    uint32_t nMaxPrice;
    uint32_t nRevalueAmount;
    char     szManufacturer[4];
    char     szSerialNumber[13];
    char     szModelNumber[13];
    uint16_t wSoftwareVersion;
} MASTER_INFO;

typedef struct MASTER_DISPLAY {
    uint32_t nDisplayTime;     /* ms */
    char     szText[33];       /* at most 32 characters and a NUL */
} MASTER_DISPLAY;

typedef struct READER_INFO {
    uint32_t nFeatureLevel;
    uint32_t nCountryCode;
    uint32_t nScaleFactor;
    uint32_t nDecimalPlaces;
    uint32_t nMaxResponseTime;
    uint32_t nMiscOptions;
    uint32_t dwOptionalFeatures;
    char     szManufacturer[4];
    char     szSerialNumber[13];
    char     szModelNumber[13];
    uint16_t wSoftwareVersion;
} READER_INFO;

typedef struct READER_SESSION {
    uint32_t nFunds;
    uint32_t dwMediaId;
    uint32_t nPaymentType;
    uint32_t nPaymentData;
    uint32_t nUserLanguage;
    uint32_t nUserCurrency;
    uint32_t nUserOptions;
} READER_SESSION;

typedef struct READER_DISPLAY {
    uint32_t nDisplayTime;
    char     szText[32];
} READER_DISPLAY;

typedef struct READER_VEND {
    uint32_t nPrice;
    uint32_t nItem;
} READER_VEND;

typedef struct ACCEPTOR_INFO {
    uint32_t nFeatureLevel;
    uint32_t nCurrencyCode;
    uint32_t nScaleFactor;
    uint32_t nDecimalPlaces;
    uint32_t nCoinRouting;
    uint32_t nSoftwareVersion;
    uint32_t dwOptionalFeatures;
    uint8_t  abCoinCredit[16];
    uint8_t  abTubeCount[16];
    char     szManufacturer[4];
    char     szSerialNumber[13];
    char     szModelNumber[13];
} ACCEPTOR_INFO;

typedef struct ACCEPTOR_DIAGNOSTIC {
    uint8_t  abCode[14];
} ACCEPTOR_DIAGNOSTIC;

typedef struct ACCEPTOR_ENABLE {
    uint32_t nCoinEnable;
    uint32_t nManualDispense;
} ACCEPTOR_ENABLE;

typedef struct BILL_INFO {
    uint32_t nFeatureLevel;
    uint32_t nCurrencyCode;
    uint32_t nScaleFactor;
    uint32_t nDecimalPlaces;
    uint32_t nStackerCapacity;
    uint32_t nSecurityLevels;
    uint32_t nEscrow;
    uint32_t nSoftwareVersion;
    uint32_t dwOptionalFeatures;
    uint8_t  abBillCredit[16];
    char     szManufacturer[4];
    char     szSerialNumber[13];
    char     szModelNumber[13];
} BILL_INFO;

typedef struct BILL_STATUS {
    uint32_t nBillType;
    uint32_t nRouting;
    uint32_t nStatusCode;
} BILL_STATUS;

/* Executive master (VMCCreate). */
typedef struct VMC_CONFIG {
    uint32_t dwUserData;
    uint32_t hWnd;
    uint32_t nDevice;
    uint32_t nLinkTiming;      /* ms */
    uint32_t nScaleFactor;
    uint32_t nDecimalPoint;    /* 0 to 3 */
    uint32_t nVendTimeout;     /* s */
} VMC_CONFIG;

typedef struct VMC_DEBUG {
    uint32_t nState;
    uint32_t nTicks;
} VMC_DEBUG;

/* Executive slave (ExecutiveCreate). */
typedef struct EXECUTIVE_CONFIG {
    uint32_t dwUserData;
    uint32_t hWnd;
    uint32_t nDevice;
} EXECUTIVE_CONFIG;

typedef struct EXECUTIVE_DISPLAY {
    uint32_t nCredit;
    uint32_t nScaleFactor;
    uint32_t nDecimalPoint;
    uint8_t  bExactChange;
    uint8_t  abUndefined[3];
} EXECUTIVE_DISPLAY;

/* One notification taken from a window. */
typedef struct WINDOW_MESSAGE {
    uint32_t message;
    uint32_t wParam;
    uint32_t lParam;
} WINDOW_MESSAGE;

#pragma pack(pop)

/* ---------------------------------------------------------------------------
 * Device and engine functions
 * ------------------------------------------------------------------------- */

/* Makes sure the firmware runs on the box: probes it once and, when nothing
 * answers, downloads the firmware (into every unprogrammed box when index is
 * a product id) and probes up to `attempts` times, 500 ms apart. */
VENDLINK_API uint32_t VENDLINK_CALL DownloadTarget(uint32_t index, uint32_t attempts);
/* Holds the box's processor in reset and releases it: the firmware restarts. */
VENDLINK_API uint32_t VENDLINK_CALL ResetTarget(uint32_t index);
/* Counts the boxes at indexes 0, 1, 2, ... up to the first that does not open. */
VENDLINK_API uint32_t VENDLINK_CALL GetDeviceCount(uint32_t *count);
/* Device ID in the box's EEPROM; its low 16 bits become the product id. */
VENDLINK_API uint32_t VENDLINK_CALL GetDeviceID(uint32_t index, uint32_t *id);
VENDLINK_API uint32_t VENDLINK_CALL SetDeviceID(uint32_t index, uint32_t id);
/* version[0] = 306 (1.32 read as BCD), version[1] = 0x0007000F. */
VENDLINK_API uint32_t VENDLINK_CALL EngineVersion(uint32_t version[2]);
/* Removes left-over shared-master atoms of interface indexes 256 to 263. */
VENDLINK_API uint32_t VENDLINK_CALL EngineReset(void);

/* The calling thread's last-error value; a client may clear it before a call. */
VENDLINK_API uint32_t VENDLINK_CALL EngineGetLastError(void);
VENDLINK_API void VENDLINK_CALL EngineSetLastError(uint32_t code);

/* ---------------------------------------------------------------------------
 * Windows: client-side message queues that receive the notifications.
 *
 * A window is a nonzero 32-bit handle.  Messages keep the order in which they
 * were posted.  A post to a handle that no longer exists is dropped without a
 * trace; a window holds at most 10000 waiting messages, further posts are
 * dropped.  WindowGetFd gives a descriptor that is readable exactly while
 * messages wait, for poll/epoll, GLib or Qt event loops; it stays owned by
 * the window.
 * ------------------------------------------------------------------------- */

#define WINDOW_WAIT_INFINITE 0xFFFFFFFFu

VENDLINK_API uint32_t VENDLINK_CALL WindowCreate(uint32_t *window);
VENDLINK_API uint32_t VENDLINK_CALL WindowDestroy(uint32_t window);
/* Takes the next message, waiting up to timeout_ms (0: do not wait).
 * 0 with ENGINE_ERROR_TIMEOUT when none came, ENGINE_ERROR_BAD_WINDOW for an
 * unknown handle (also when the window is destroyed during the wait). */
VENDLINK_API uint32_t VENDLINK_CALL WindowGetMessage(uint32_t window, WINDOW_MESSAGE *msg,
                                                     uint32_t timeout_ms);
/* Copies the next message without taking it; 0 when none waits. */
VENDLINK_API uint32_t VENDLINK_CALL WindowPeekMessage(uint32_t window, WINDOW_MESSAGE *msg);
/* Posts a message; 0 with ENGINE_ERROR_BAD_WINDOW when the window does not
 * exist, ENGINE_ERROR_QUEUE_FULL when 10000 messages wait. */
VENDLINK_API uint32_t VENDLINK_CALL WindowPostMessage(uint32_t window, uint32_t message,
                                                      uint32_t wParam, uint32_t lParam);
/* -1 with ENGINE_ERROR_BAD_WINDOW for an unknown handle, or with
 * ENGINE_ERROR_NO_MEMORY when no descriptor could be made. */
VENDLINK_API int VENDLINK_CALL WindowGetFd(uint32_t window);

/* ---------------------------------------------------------------------------
 * Coin changer emulation: the PC as MDB coin changer (address 0x08)
 * ------------------------------------------------------------------------- */

/* Starts the role; 1 when its thread was created.  The role opens the box on
 * its own thread; a box that does not answer ends that thread quietly. */
VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorCreate(const MASTER_ACCEPTOR_CONFIG *config);
/* Stops the role: the box leaves the changer mode. */
VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorDestroy(void);
/* The next POLL reports "changer was reset"; the pending deposit is dropped. */
VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorReset(void);
/* Reports one coin: routing 0 cash box, 1 tubes, 3 reject; coin type 0 to 15
 * (0 with ENGINE_ERROR_BAD_ARGUMENT above 15).  Each deposit is reported at
 * its own POLL, in order; 0 with ENGINE_ERROR_QUEUE_FULL when 64 wait. */
VENDLINK_API uint32_t VENDLINK_CALL MasterAcceptorDeposit(uint32_t routing, uint32_t coin_type);

/* ---------------------------------------------------------------------------
 * Cashless device emulation: the PC as MDB cashless device #1 (address 0x10)
 * answering a vending machine controller.  The box acknowledges the
 * controller's commands itself; a reply prepared here goes out at the next
 * POLL.  The exports prepare replies and return at once.  Replies wait in
 * order, each for its own POLL; MasterReset, MasterApproved, MasterDenied,
 * MasterRevalue and MasterDisplay return 0 with ENGINE_ERROR_QUEUE_FULL
 * when 16 wait (and keep nothing).  The controller's RESET drops those
 * still waiting.
 * ------------------------------------------------------------------------- */

/* Starts the role; 1 when its thread was created.  Feature level 0 counts as
 * 1, scale factor 0 as 1, decimal places 0 as 2. */
VENDLINK_API uint32_t VENDLINK_CALL MasterCreate(const MASTER_CONFIG *config);
VENDLINK_API uint32_t VENDLINK_CALL MasterDestroy(void);
/* Prepares JUST RESET.  The reader is disabled and its session (offered or
 * open) gone until the controller has set it up again. */
VENDLINK_API uint32_t VENDLINK_CALL MasterReset(void);
/* What the controller reported (0 before it did and after its RESET). */
VENDLINK_API uint32_t VENDLINK_CALL MasterInfo(MASTER_INFO *info);
/* Offers a session with these funds; BEGIN SESSION goes out at the first
 * POLL once the controller has enabled the reader. */
VENDLINK_API uint32_t VENDLINK_CALL MasterBeginSession(const MASTER_SESSION *session);
/* Withdraws the offer, or asks the controller to end the open session. */
VENDLINK_API uint32_t VENDLINK_CALL MasterEndSession(void);
/* Approves the pending vend, charging *amount. */
VENDLINK_API uint32_t VENDLINK_CALL MasterApproved(const uint16_t *amount);
VENDLINK_API uint32_t VENDLINK_CALL MasterDenied(void);
/* approve != 0: REVALUE APPROVED, else REVALUE DENIED. */
VENDLINK_API uint32_t VENDLINK_CALL MasterRevalue(uint32_t approve);
/* DISPLAY REQUEST: the first 32 characters of the text for nDisplayTime ms. */
VENDLINK_API uint32_t VENDLINK_CALL MasterDisplay(const MASTER_DISPLAY *display);

/* ---------------------------------------------------------------------------
 * Executive master: the PC holds the customer's money and drives one
 * Executive vending machine.
 * ------------------------------------------------------------------------- */

VENDLINK_API uint32_t VENDLINK_CALL VMCCreate(const VMC_CONFIG *config);
VENDLINK_API uint32_t VENDLINK_CALL VMCDestroy(void);
VENDLINK_API uint32_t VENDLINK_CALL VMCDebug(VMC_DEBUG *debug);
/* The customer's credit (money units); the low 16 bits reach the bus. */
VENDLINK_API uint32_t VENDLINK_CALL VMCCredit(uint32_t credit);
/* Vends the selection last priced; call only when the credit covers it. */
VENDLINK_API uint32_t VENDLINK_CALL VMCVend(void);
/* exact_change > 0 sets the flag carried by the next credit block. */
VENDLINK_API uint32_t VENDLINK_CALL VMCExactChange(int32_t exact_change);

/* ---------------------------------------------------------------------------
 * Executive slave: the PC as the vending machine on an Executive bus.
 * ------------------------------------------------------------------------- */

VENDLINK_API uint32_t VENDLINK_CALL ExecutiveCreate(const EXECUTIVE_CONFIG *config);
VENDLINK_API uint32_t VENDLINK_CALL ExecutiveDestroy(void);
/* The status byte the box answers to every status inquiry (low byte). */
VENDLINK_API uint32_t VENDLINK_CALL ExecutiveControl(uint32_t status);
/* The selection's price in scale units (1 to 250), answered once. */
VENDLINK_API uint32_t VENDLINK_CALL ExecutivePrice(uint32_t price);
/* The vend's outcome: 0x00 succeeded, 0x80 failed. */
VENDLINK_API uint32_t VENDLINK_CALL ExecutiveVend(uint32_t result);
/* 1 and the record when a credit block came since the last call; else 0
 * without an error code. */
VENDLINK_API uint32_t VENDLINK_CALL ExecutiveGetDisplay(EXECUTIVE_DISPLAY *display);

/* ---------------------------------------------------------------------------
 * MDB master: the PC as vending machine controller of a cashless reader
 * (0x10), a coin changer (0x08) and a bill validator (0x30).  The three
 * families share one role thread per process and interface; each Create
 * counts one use, the last Destroy stops the role.  Exports other than
 * Create and Destroy never wait for the bus.
 * ------------------------------------------------------------------------- */

/* Each starts the shared role on its first use (always 1 once the role
 * exists).  The record of the latest Create holds for all three families. */
VENDLINK_API uint32_t VENDLINK_CALL ReaderCreate(const MDB_MASTER_CONFIG *config);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorCreate(const MDB_MASTER_CONFIG *config);
VENDLINK_API uint32_t VENDLINK_CALL BillCreate(const MDB_MASTER_CONFIG *config);
VENDLINK_API uint32_t VENDLINK_CALL ReaderDestroy(void);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorDestroy(void);
VENDLINK_API uint32_t VENDLINK_CALL BillDestroy(void);

/* Cashless reader. */
VENDLINK_API uint32_t VENDLINK_CALL ReaderReset(void);
/* enable > 0: READER ENABLE, else READER DISABLE. */
VENDLINK_API uint32_t VENDLINK_CALL ReaderEnable(int32_t enable);
VENDLINK_API uint32_t VENDLINK_CALL ReaderInfo(READER_INFO *info);
/* 0 with ENGINE_ERROR_NO_SESSION outside a session. */
VENDLINK_API uint32_t VENDLINK_CALL ReaderSession(READER_SESSION *session);
VENDLINK_API uint32_t VENDLINK_CALL ReaderSessionComplete(void);
VENDLINK_API uint32_t VENDLINK_CALL ReaderDisplay(READER_DISPLAY *display);
VENDLINK_API uint32_t VENDLINK_CALL ReaderVendRequest(const READER_VEND *vend);
/* outcome 0 vend cancel, 1 vend success, 2 vend failure. */
VENDLINK_API uint32_t VENDLINK_CALL ReaderVendStatus(uint32_t outcome);
VENDLINK_API uint32_t VENDLINK_CALL ReaderRevalueRequest(uint32_t amount);
VENDLINK_API uint32_t VENDLINK_CALL ReaderRevalueLimit(uint32_t *limit);
VENDLINK_API uint32_t VENDLINK_CALL ReaderFeatureEnable(uint32_t features);

/* Coin changer.  Amounts in money units (the changer's credits times its
 * scaling factor). */
VENDLINK_API uint32_t VENDLINK_CALL AcceptorReset(void);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorInfo(ACCEPTOR_INFO *info);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorEnable(const ACCEPTOR_ENABLE *enable);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorFunds(uint32_t *funds);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorDeduct(uint32_t amount);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorRefund(uint32_t amount);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorDispense(uint32_t coin_type, uint32_t count);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorPayout(void);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorFeatureEnable(uint32_t features);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorTubeStatus(void);
VENDLINK_API uint32_t VENDLINK_CALL AcceptorDiagnosticStatus(ACCEPTOR_DIAGNOSTIC *diagnostic);

/* Bill validator. */
VENDLINK_API uint32_t VENDLINK_CALL BillReset(void);
VENDLINK_API uint32_t VENDLINK_CALL BillInfo(BILL_INFO *info);
VENDLINK_API uint32_t VENDLINK_CALL BillEnable(uint32_t bill_enable, uint32_t escrow_enable);
/* accept > 0: stack the escrowed bill, else return it. */
VENDLINK_API uint32_t VENDLINK_CALL BillEscrow(int32_t accept);
VENDLINK_API uint32_t VENDLINK_CALL BillStatus(BILL_STATUS *status);
VENDLINK_API uint32_t VENDLINK_CALL BillFeatureEnable(uint32_t features);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---------------------------------------------------------------------------
 * Layout checks
 * ------------------------------------------------------------------------- */
#ifdef __cplusplus
#  define VENDLINK_STATIC_ASSERT(e, m) static_assert(e, m)
#else
#  define VENDLINK_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif
#define VENDLINK_CHECK_SIZE(T, n) VENDLINK_STATIC_ASSERT(sizeof(T) == (n), #T " size")
#define VENDLINK_CHECK_OFFSET(T, f, n) \
    VENDLINK_STATIC_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")

VENDLINK_CHECK_SIZE(CONFIG_HEAD, 12);
VENDLINK_CHECK_SIZE(MASTER_ACCEPTOR_CONFIG, 48);
VENDLINK_CHECK_OFFSET(MASTER_ACCEPTOR_CONFIG, nDevice, 8);
VENDLINK_CHECK_OFFSET(MASTER_ACCEPTOR_CONFIG, nFeatureLevel, 12);
VENDLINK_CHECK_OFFSET(MASTER_ACCEPTOR_CONFIG, nCurrencyCode, 16);
VENDLINK_CHECK_OFFSET(MASTER_ACCEPTOR_CONFIG, nScalingFactor, 20);
VENDLINK_CHECK_OFFSET(MASTER_ACCEPTOR_CONFIG, nDecimalPlaces, 24);
VENDLINK_CHECK_OFFSET(MASTER_ACCEPTOR_CONFIG, nCoinRouting, 28);
VENDLINK_CHECK_OFFSET(MASTER_ACCEPTOR_CONFIG, abCoinCredit, 32);

VENDLINK_CHECK_SIZE(MDB_MASTER_CONFIG, 56);
VENDLINK_CHECK_OFFSET(MDB_MASTER_CONFIG, nAnswerTimeout, 12);
VENDLINK_CHECK_OFFSET(MDB_MASTER_CONFIG, nVMCFeatureLevel, 28);
VENDLINK_CHECK_OFFSET(MDB_MASTER_CONFIG, nMinPrice, 52);

VENDLINK_CHECK_SIZE(MASTER_CONFIG, 76);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, nFeatureLevel, 16);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, wCountryCode, 20);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, nScaleFactor, 24);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, nMiscOptions, 36);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, szManufacturer, 44);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, szSerialNumber, 48);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, szModelNumber, 61);
VENDLINK_CHECK_OFFSET(MASTER_CONFIG, wSoftwareVersion, 74);

VENDLINK_CHECK_SIZE(MASTER_SESSION, 28);
VENDLINK_CHECK_OFFSET(MASTER_SESSION, nPaymentData, 12);

VENDLINK_CHECK_SIZE(MASTER_INFO, 68);
VENDLINK_CHECK_OFFSET(MASTER_INFO, nRevalueAmount, 32);
VENDLINK_CHECK_OFFSET(MASTER_INFO, szManufacturer, 36);
VENDLINK_CHECK_OFFSET(MASTER_INFO, szSerialNumber, 40);
VENDLINK_CHECK_OFFSET(MASTER_INFO, szModelNumber, 53);
VENDLINK_CHECK_OFFSET(MASTER_INFO, wSoftwareVersion, 66);

VENDLINK_CHECK_OFFSET(MASTER_DISPLAY, szText, 4);

VENDLINK_CHECK_SIZE(READER_INFO, 60);
VENDLINK_CHECK_OFFSET(READER_INFO, dwOptionalFeatures, 24);
VENDLINK_CHECK_OFFSET(READER_INFO, szManufacturer, 28);
VENDLINK_CHECK_OFFSET(READER_INFO, szSerialNumber, 32);
VENDLINK_CHECK_OFFSET(READER_INFO, szModelNumber, 45);
VENDLINK_CHECK_OFFSET(READER_INFO, wSoftwareVersion, 58);

VENDLINK_CHECK_SIZE(READER_SESSION, 28);
VENDLINK_CHECK_OFFSET(READER_SESSION, nUserOptions, 24);
VENDLINK_CHECK_SIZE(READER_DISPLAY, 36);
VENDLINK_CHECK_SIZE(READER_VEND, 8);

VENDLINK_CHECK_SIZE(ACCEPTOR_INFO, 90);
VENDLINK_CHECK_OFFSET(ACCEPTOR_INFO, abCoinCredit, 28);
VENDLINK_CHECK_OFFSET(ACCEPTOR_INFO, abTubeCount, 44);
VENDLINK_CHECK_OFFSET(ACCEPTOR_INFO, szManufacturer, 60);
VENDLINK_CHECK_OFFSET(ACCEPTOR_INFO, szSerialNumber, 64);
VENDLINK_CHECK_OFFSET(ACCEPTOR_INFO, szModelNumber, 77);
VENDLINK_CHECK_SIZE(ACCEPTOR_DIAGNOSTIC, 14);
VENDLINK_CHECK_SIZE(ACCEPTOR_ENABLE, 8);

VENDLINK_CHECK_SIZE(BILL_INFO, 82);
VENDLINK_CHECK_OFFSET(BILL_INFO, dwOptionalFeatures, 32);
VENDLINK_CHECK_OFFSET(BILL_INFO, abBillCredit, 36);
VENDLINK_CHECK_OFFSET(BILL_INFO, szManufacturer, 52);
VENDLINK_CHECK_OFFSET(BILL_INFO, szSerialNumber, 56);
VENDLINK_CHECK_OFFSET(BILL_INFO, szModelNumber, 69);
VENDLINK_CHECK_SIZE(BILL_STATUS, 12);

VENDLINK_CHECK_SIZE(VMC_CONFIG, 28);
VENDLINK_CHECK_OFFSET(VMC_CONFIG, nLinkTiming, 12);
VENDLINK_CHECK_OFFSET(VMC_CONFIG, nVendTimeout, 24);
VENDLINK_CHECK_SIZE(VMC_DEBUG, 8);

VENDLINK_CHECK_SIZE(EXECUTIVE_CONFIG, 12);
VENDLINK_CHECK_SIZE(EXECUTIVE_DISPLAY, 16);
VENDLINK_CHECK_OFFSET(EXECUTIVE_DISPLAY, bExactChange, 12);

VENDLINK_CHECK_SIZE(WINDOW_MESSAGE, 12);

#endif /* VENDLINK_H */
