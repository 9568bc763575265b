/*
 * usb.c - the USB side: standard requests on EP0 (run from the main loop),
 * the USB interrupt handlers reached through the autovector table, and the
 * command pipe (EP1 OUT, replies on EP1 IN).
 */
#include "fw.h"
#include "descriptors.h"

/* ------------------------------------------------------------------------
 * State
 * ---------------------------------------------------------------------- */
volatile uint8_t mode_set;
volatile uint8_t eom_reload_h;
volatile uint8_t eom_reload_l;
volatile uint8_t answer_reload_h;
volatile uint8_t answer_reload_l;
volatile __bit setup_pending;
volatile __bit main_work;
__bit remote_wakeup;
__bit usb_sleep;
uint16_t device_descriptor;

static __bit self_powered;        /* reported by GET_STATUS; never set */
static uint8_t configuration;
static uint8_t alt_setting;

void usb_init(void)
{
    /* Internal RAM is zero after reset; only the non-zero values remain. */
    eom_reload_h = FW_EOM_RELOAD_H;
    eom_reload_l = FW_EOM_RELOAD_L;
    answer_reload_h = FW_ANSWER_RELOAD_H;
    answer_reload_l = FW_ANSWER_RELOAD_L;
    device_descriptor = (uint16_t)&fw_descriptors.device;
}

/* ------------------------------------------------------------------------
 * Standard requests (main loop)
 * ---------------------------------------------------------------------- */
#define RQ_GET_STATUS        0x00u
#define RQ_CLEAR_FEATURE     0x01u
#define RQ_SET_FEATURE       0x03u
#define RQ_GET_DESCRIPTOR    0x06u
#define RQ_GET_CONFIGURATION 0x08u
#define RQ_SET_CONFIGURATION 0x09u
#define RQ_GET_INTERFACE     0x0Au
#define RQ_SET_INTERFACE     0x0Bu

#define RECIPIENT_DEVICE    0x00u
#define RECIPIENT_INTERFACE 0x01u
#define RECIPIENT_ENDPOINT  0x02u

#define FEATURE_ENDPOINT_HALT 0x0000u
#define FEATURE_REMOTE_WAKEUP 0x0001u

/* The control/status register of endpoint address `ep` (direction in bit
 * 7), or 0 when there is no such endpoint.  Endpoint 0 has one register
 * for both directions. */
static volatile __xdata uint8_t *endpoint_cs(uint8_t ep)
{
    uint8_t n = ep & 0x7Fu;

    if (n > 7u)
        return 0;
    if (n == 0u)
        return &EP0CS;
    if (ep & 0x80u)
        return FW_XDATA_AT(IN_CS_ADDR(n));
    return FW_XDATA_AT(OUT_CS_ADDR(n));
}

/* Waits until the host has taken the packet armed on EP0 IN.  Bounded
 * (about 80 ms at 48 MHz): a host that abandoned the transfer must not hang
 * the main loop; the next SETUP un-arms EP0 anyway. */
static uint8_t ep0_in_free(void)
{
    uint16_t n = 0xFFFFu;

    while (EP0CS & EP0CS_IN0BSY) {
        if (--n == 0u)
            return 0;
    }
    return 1;
}

static void ep0_reply2(uint8_t b0)
{
    IN0BUF[0] = b0;
    IN0BUF[1] = 0;
    IN0BC = 2;
}

/* Sends a string descriptor through IN0BUF: the USB core's SUDPTR transfer
 * is used for the device and configuration descriptors only. */
static void send_string(const __code uint8_t *p)
{
    uint16_t wanted = SETUPDAT[6] | ((uint16_t)SETUPDAT[7] << 8);
    uint16_t total = p[0];
    uint16_t sent = 0;
    uint8_t chunk;
    uint8_t i;

    if (wanted < total)
        total = wanted;
    while (sent < total) {
        chunk = ((uint16_t)(total - sent) > FW_EP_SIZE) ? FW_EP_SIZE : (uint8_t)(total - sent);
        if (!ep0_in_free())
            return;
        for (i = 0; i < chunk; ++i)
            IN0BUF[i] = *p++;
        IN0BC = chunk;
        sent += chunk;
    }
    /* A transfer that ends on a full packet before wLength needs a
     * zero-length packet to end the data stage; a short one ends by itself. */
    if (sent != 0u && sent < wanted && (sent & (FW_EP_SIZE - 1u)) == 0u && ep0_in_free())
        IN0BC = 0;
}

/* Returns 0 when the request must be stalled. */
static uint8_t get_descriptor(void)
{
    uint8_t index = SETUPDAT[2];
    const __code uint8_t *p;
    uint16_t address;

    switch (SETUPDAT[3]) {
    case USB_DT_DEVICE:
        address = device_descriptor;
        break;
    case USB_DT_CONFIG:
        /* Walk the configurations by wTotalLength; anything else that comes
         * first (strings, the terminator) means there is no such index. */
        p = (const __code uint8_t *)&fw_descriptors.configuration;
        for (;;) {
            if (p[1] != USB_DT_CONFIG)
                return 0;
            if (index == 0u)
                break;
            --index;
            p += p[2] | ((uint16_t)p[3] << 8);
        }
        address = (uint16_t)p;
        break;
    case USB_DT_STRING:
        p = (const __code uint8_t *)&fw_descriptors.string0;
        for (;;) {
            if (p[1] != USB_DT_STRING)
                return 0;
            if (index == 0u)
                break;
            --index;
            p += p[0];
        }
        send_string(p);
        return 1;
    default:
        return 0;
    }
    SUDPTRH = (uint8_t)(address >> 8);
    SUDPTRL = (uint8_t)address;
    return 1;
}

static uint8_t feature(uint8_t set)
{
    uint8_t recipient = SETUPDAT[0] & 0x1Fu;
    uint16_t selector = SETUPDAT[2] | ((uint16_t)SETUPDAT[3] << 8);
    uint8_t ep = SETUPDAT[4];
    volatile __xdata uint8_t *cs;

    if (recipient == RECIPIENT_DEVICE) {
        if (selector != FEATURE_REMOTE_WAKEUP)
            return 0;
        remote_wakeup = set;
    } else if (recipient == RECIPIENT_ENDPOINT) {
        cs = endpoint_cs(ep);
        if (selector != FEATURE_ENDPOINT_HALT || cs == 0)
            return 0;
        if (set) {
            *cs |= EPCS_STALL;
        } else {
            *cs &= (uint8_t)~EPCS_STALL;
            TOGCTL = (ep & 0x07u) | ((ep & 0x80u) ? TOGCTL_IO : 0u);
            TOGCTL |= TOGCTL_R;
        }
    }
    return 1;
}

static uint8_t get_status(void)
{
    volatile __xdata uint8_t *cs;

    switch (SETUPDAT[0] & 0x1Fu) {
    case RECIPIENT_DEVICE:
        ep0_reply2((remote_wakeup ? 0x02u : 0u) | (self_powered ? 0x01u : 0u));
        return 1;
    case RECIPIENT_INTERFACE:
        ep0_reply2(0);
        return 1;
    case RECIPIENT_ENDPOINT:
        cs = endpoint_cs(SETUPDAT[4]);
        if (cs == 0)
            return 0;
        ep0_reply2(*cs & EPCS_STALL);
        return 1;
    default:
        return 0;
    }
}

void fw_setup_command(void)
{
    uint8_t ok = 0;

    /* Standard requests only: the firmware has no class or vendor requests
     * (the controller itself serves the loader's 0xA0). */
    if ((SETUPDAT[0] & 0x60u) == 0u) {
        switch (SETUPDAT[1]) {
        case RQ_GET_STATUS:
            ok = get_status();
            break;
        case RQ_CLEAR_FEATURE:
            ok = feature(0);
            break;
        case RQ_SET_FEATURE:
            ok = feature(1);
            break;
        case RQ_GET_DESCRIPTOR:
            ok = get_descriptor();
            break;
        case RQ_GET_CONFIGURATION:
            IN0BUF[0] = configuration;
            IN0BC = 1;
            ok = 1;
            break;
        case RQ_SET_CONFIGURATION:
            configuration = SETUPDAT[2];
            ok = 1;
            break;
        case RQ_GET_INTERFACE:
            IN0BUF[0] = alt_setting;
            IN0BC = 1;
            ok = 1;
            break;
        case RQ_SET_INTERFACE:
            alt_setting = SETUPDAT[2];
            ok = 1;
            break;
        default:
            break;
        }
    }
    if (!ok)
        EP0CS |= EP0CS_STALL;
    EP0CS |= EP0CS_HSNAK;   /* complete the status stage */
}

/* ------------------------------------------------------------------------
 * USB interrupt handlers.  Each clears the USB interrupt flag first, then
 * its own request bit (write 1), as the core requires to raise the next
 * request's interrupt.
 * ---------------------------------------------------------------------- */
#define USB_ACK_GLOBAL(bit) do { EXIF &= (uint8_t)~EXIF_USBINT; USBIRQ = (bit); } while (0)
#define USB_ACK_OUT(n)      do { EXIF &= (uint8_t)~EXIF_USBINT; OUT07IRQ = (uint8_t)(1u << (n)); } while (0)

void fw_sudav_isr(void) __interrupt
{
    USB_ACK_GLOBAL(USBIRQ_SUDAV);
    setup_pending = 1;
    main_work = 1;
}

void fw_sof_isr(void) __interrupt
{
    USB_ACK_GLOBAL(USBIRQ_SOF);
}

void fw_sutok_isr(void) __interrupt
{
    USB_ACK_GLOBAL(USBIRQ_SUTOK);
}

void fw_suspend_isr(void) __interrupt
{
    USB_ACK_GLOBAL(USBIRQ_SUSP);
    usb_sleep = 1;   /* the processor is never idled */
}

void fw_usb_reset_isr(void) __interrupt
{
    USB_ACK_GLOBAL(USBIRQ_URES);
    /* A bus reset returns the device to the unconfigured state; remote
     * wakeup stays as it is (it is reported right after enumeration). */
    configuration = 0;
    alt_setting = 0;
    /* Re-arming drops whatever the OUT buffers held, so the engines forget
     * the packets they were holding there. */
    engines_usb_reset();
    OUT_REARM_ALL();
}

/* EP5 and EP6 OUT carry nothing: a packet there is dropped and the
 * endpoint re-armed, so that a stray write can neither block the host nor
 * keep the interrupt pending. */
void fw_ep5_out_isr(void) __interrupt
{
    USB_ACK_OUT(5);
    OUT_REARM(5);
}

void fw_ep6_out_isr(void) __interrupt
{
    USB_ACK_OUT(6);
    OUT_REARM(6);
}

/* EP2 OUT belongs to the Executive slave while it runs without the
 * cashless device; otherwise it carries the cashless device's reply. */
void fw_slave_reply2_isr(void) __interrupt
{
    USB_ACK_OUT(2);
    if ((mode_set & (MODE_EXE_SLAVE | MODE_MDB_CASHLESS_SLAVE)) == MODE_EXE_SLAVE)
        exe_slave_packet();
    else
        mdb_slave_reply_packet(MODE_MDB_CASHLESS_SLAVE);
}

void fw_slave_reply3_isr(void) __interrupt
{
    USB_ACK_OUT(3);
    mdb_slave_reply_packet(MODE_MDB_BILL_SLAVE);
}

void fw_slave_reply4_isr(void) __interrupt
{
    USB_ACK_OUT(4);
    mdb_slave_reply_packet(MODE_MDB_CHANGER_SLAVE);
}

void fw_master_send_isr(void) __interrupt
{
    USB_ACK_OUT(7);
    master_send_packet();
}

/* ------------------------------------------------------------------------
 * Command pipe
 * ---------------------------------------------------------------------- */
static void select_modes(uint8_t bits)
{
    bits &= MODES_ALL;
    /* A UART whose interrupt was off may hold stale flags: TI is set from
     * the initialisation, RI from traffic no engine listened to.  Neither
     * belongs to the engine that starts now. */
    if ((bits & MODES_UART0) && !ES0) {
        RI_0 = 0;
        TI_0 = 0;
        ES0 = 1;
    }
    if ((bits & MODES_UART1) && !ES1) {
        RI_1 = 0;
        TI_1 = 0;
        ES1 = 1;
    }
    mode_set |= bits;
    /* The Executive slave needs EP2 OUT armed: a cashless reply still held
     * there (queued before, or left by a stopped cashless mode) would block
     * its packets for good. */
    if ((mode_set & (MODE_EXE_SLAVE | MODE_MDB_CASHLESS_SLAVE)) == MODE_EXE_SLAVE)
        mdb_drop_cashless_reply();
    if (mode_set)
        TR1 = 1;
}

/* Stop order and echo endpoint of each mode bit. */
static const __code uint8_t stop_order[6] = {
    MODE_MDB_MASTER, MODE_MDB_CASHLESS_SLAVE, MODE_MDB_BILL_SLAVE,
    MODE_MDB_CHANGER_SLAVE, MODE_EXE_MASTER, MODE_EXE_SLAVE
};
static const __code uint8_t stop_endpoint[6] = { 7, 2, 3, 4, 7, 2 };

static void stop_modes(uint8_t bits, uint8_t echo)
{
    uint8_t i;
    uint8_t m;
    uint8_t ep;

    for (i = 0; i < sizeof(stop_order); ++i) {
        m = stop_order[i];
        if (!(bits & m))
            continue;
        if (mode_set & m) {
            mode_set &= (uint8_t)~m;
            /* A master exchange of the stopped mode is abandoned, Timer 2
             * included: no late 0xFE/0xFD may follow (or replace) the echo. */
            if (m & MODES_UART1)
                master_reset();
            else if (m & MODES_MDB_SLAVE)
                mdb_slave_stopped(m);
        }
        if (!(mode_set & MODES_UART0))
            ES0 = 0;
        if (!(mode_set & MODES_UART1))
            ES1 = 0;
        ep = stop_endpoint[i];
        FW_XREG(IN_BUF_ADDR(ep)) = echo;
        FW_XREG(IN_BC_ADDR(ep)) = 1;
    }
    if (!mode_set)
        TR1 = 0;
}

static void eeprom_read_command(uint8_t length)
{
    uint8_t n = OUT1BUF[2];

    /* One reply packet holds the status byte and at most 63 data bytes; a
     * request that cannot be answered whole is refused with [0]. */
    if (length < 3u || n == 0u || n > LINK_EEPROM_READ_MAX) {
        IN1BUF[0] = 0;
        IN1BC = 1;
        return;
    }
    IN1BUF[0] = fw_eeprom_read(OUT1BUF[1], n, (__xdata uint8_t *)FW_XDATA_AT(IN_BUF_ADDR(1)) + 1);
    /* Armed even on failure; the data bytes are then what the buffer held. */
    IN1BC = (uint8_t)(n + 1u);
}

static void eeprom_write_command(uint8_t length)
{
    uint8_t n = OUT1BUF[2];
    uint8_t status = 0;

    /* The data must be in the packet: 3 header bytes and n data bytes. */
    if (length >= 3u && n != 0u && n <= LINK_EEPROM_WRITE_MAX && length >= (uint8_t)(n + 3u))
        status = fw_eeprom_write(OUT1BUF[1], n, (__xdata uint8_t *)FW_XDATA_AT(OUT_BUF_ADDR(1)) + 3);
    IN1BUF[0] = status;
    IN1BC = 1;
}

static void run_command(uint8_t length)
{
    switch (OUT1BUF[0]) {
    case LINK_CMD_VERSION:
        IN1BUF[0] = FW_VERSION_MAJOR;
        IN1BUF[1] = FW_VERSION_MINOR;
        IN1BC = 2;
        break;
    case LINK_CMD_STATUS:
        IN1BUF[0] = mode_set;
        IN1BUF[1] = eom_reload_h;
        IN1BUF[2] = eom_reload_l;
        IN1BUF[3] = answer_reload_h;
        IN1BUF[4] = answer_reload_l;
        IN1BC = 5;
        break;
    case LINK_CMD_SELECT_MODE:
        if (length >= 2u)
            select_modes(OUT1BUF[1]);
        break;
    case LINK_CMD_STOP:
        if (length >= 3u)
            stop_modes(OUT1BUF[1], OUT1BUF[2]);
        break;
    case LINK_CMD_SET_TIMER:
        /* Takes effect the next time each timer is loaded. */
        if (length >= 5u) {
            eom_reload_h = OUT1BUF[1];
            eom_reload_l = OUT1BUF[2];
            answer_reload_h = OUT1BUF[3];
            answer_reload_l = OUT1BUF[4];
        }
        break;
    case LINK_CMD_EEPROM_READ:
        eeprom_read_command(length);
        break;
    case LINK_CMD_EEPROM_WRITE:
        eeprom_write_command(length);
        break;
    default:
        break;  /* 7-255: ignored, no reply */
    }
}

void fw_command_isr(void) __interrupt
{
    uint8_t length;

    /* The request is cleared first: EP1 OUT stays un-armed until the end,
     * so no new packet can arrive (and be missed) meanwhile. */
    USB_ACK_OUT(1);
    length = OUT1BC;
    if (length != 0u)
        run_command(length);
    OUT_REARM(1);
}
