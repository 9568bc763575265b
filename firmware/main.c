/*
 * main.c - start-up and the main loop.
 *
 * vectors.asm clears internal RAM, sets the stack and jumps to fw_main.
 * Start-up configures timers, UARTs and I2C, builds the RAM copy of the
 * device descriptor with the product id from the EEPROM, disconnects and
 * reconnects so that the host enumerates this firmware's descriptors, and
 * then serves standard requests and hands the Executive slave's waiting
 * packets to EP2 IN; everything else runs in interrupts.
 */
#include "fw.h"
#include "descriptors.h"

#define EEPROM_ID_ADDRESS 12u   /* device ID bytes 12-15; 12, 13 = idProduct */
#define RENUM_WAIT_MS     1500u
#define TH1_9615_BAUD     0xB2u /* 78 counts of 12 MHz, double rate: 9615 baud */
#define PORTC_PIN6        0x40u

/* Product id bytes read at start-up (XDATA: the EEPROM transfer writes
 * through an XDATA pointer). */
static __xdata uint8_t id_read[2];

/* Milliseconds on a 24 MHz core; CPUCS bit 3 says the core runs at
 * 48 MHz, and each millisecond then takes two units. */
static void delay_ms(uint16_t ms)
{
    uint8_t twice = CPUCS & CPUCS_48MHZ;

    while (ms--) {
        fw_delay_unit();
        if (twice)
            fw_delay_unit();
    }
}

void fw_main(void)
{
    uint8_t ok;

    /* 1. Variables (internal RAM was cleared by the reset code). */
    usb_init();
    mdb_init();
    exe_init();

    /* 2. Port C bit 6 input until start-up is complete. */
    OEC &= (uint8_t)~PORTC_PIN6;

    /* 3. Timer 0: CLK/12, 16-bit, software reload, stopped; end of an MDB
     * message. */
    CKCON &= (uint8_t)~CKCON_T0M;
    TMOD |= 0x01u;
    TR0 = 0;
    ET0 = 1;

    /* 4. Timer 1: baud clock of both UARTs, CLK/4, 8-bit auto-reload. */
    CKCON |= CKCON_T1M;
    TMOD |= 0x20u;
    TH1 = TH1_9615_BAUD;
    TL1 = TH1_9615_BAUD;
    TR1 = 0;

    /* 5. Timer 2: CLK/12, plain 16-bit count; master answer time-out. */
    CKCON &= (uint8_t)~CKCON_T2M;
    T2CON = 0x01u;
    ET2 = 1;

    /* 6. UARTs: mode 3 (9-bit), receiver on, double baud rate; their
     * interrupts wait for a mode. */
    PCON |= 0x80u;
    SCON0 = 0xD2u;
    PORTCCFG |= 0x03u;
    EICON |= 0x80u;
    SCON1 = 0xD2u;
    PORTBCFG |= 0x0Cu;

    /* 7. I2C interrupt: high priority, enabled. */
    i2c_init();

    /* 8, 9. The RAM copy of the device descriptor gets its product id from
     * the EEPROM.  The copy is changed only when the read succeeded: after
     * a failure it keeps what RAM held (after a download, the image's fill
     * bytes 0xAA, 0xAA). */
    fw_build_device_copy();
    EA = 1;
    ok = fw_eeprom_read(EEPROM_ID_ADDRESS, 2, id_read);
    EA = 0;
    if (ok) {
        fw_device_copy[FW_DESC_ID_PRODUCT] = id_read[0];
        fw_device_copy[FW_DESC_ID_PRODUCT + 1u] = id_read[1];
    }

    /* 10. Endpoints 1-7 valid both ways; OUT interrupts 1-7; port A out. */
    IN07VAL |= 0xFEu;
    OUT07VAL |= 0xFEu;
    OUT07IEN |= 0xFEu;
    OEA = 0xFFu;
    remote_wakeup = 1;

    /* Packets the host sent before this start - to a stopped program, or to
     * the firmware that ran before this download - are not for this one:
     * their interrupt requests are cleared and the endpoints armed afresh
     * (which drops what they held) before the USB interrupt is enabled.
     * Otherwise this program's first act could be a stale stop command,
     * whose echo the next role would read as its own stop. */
    OUT07IRQ = 0xFFu;
    IN07IRQ = 0xFFu;
    EXIF &= (uint8_t)~EXIF_USBINT;
    OUT_REARM_ALL();

    /* 11. An erased ID (0xFF, 0xFF) keeps the built-in product id. */
    if (ok && id_read[0] == 0xFFu && id_read[1] == 0xFFu)
        device_descriptor = (uint16_t)&fw_descriptors.device;
    else
        device_descriptor = (uint16_t)fw_device_copy;

    /* 12. USB interrupt with autovectoring: SUDAV, SUTOK, SUSPEND, reset. */
    EUSB = 1;
    USBIRQ = 0xFFu;
    USBBAV |= USBBAV_AVEN;
    USBIEN |= USBIRQ_URES | USBIRQ_SUSP | USBIRQ_SUTOK | USBIRQ_SUDAV;
    EA = 1;

    /* 13. Re-enumerate: disconnect, take over the USB function from the
     * controller's loader, wait, reconnect. */
    USBCS |= USBCS_DISCON;
    USBCS &= (uint8_t)~USBCS_DISCOE;
    USBCS |= USBCS_RENUM;
    delay_ms(RENUM_WAIT_MS);
    if (CPUCS & CPUCS_48MHZ)
        delay_ms(RENUM_WAIT_MS);
    USBIRQ = 0xFFu;
    IN07IRQ = 0xFFu;
    OUT07IRQ = 0xFFu;
    EXIF &= (uint8_t)~EXIF_USBINT;
    USBCS &= (uint8_t)~USBCS_DISCON;
    USBCS |= USBCS_DISCOE;

    /* 14. Fastest MOVX; port C bit 6 driven low (latch first, then the
     * output enable, so the pin never drives high). */
    CKCON &= (uint8_t)~CKCON_STRETCH;
    OUTC &= (uint8_t)~PORTC_PIN6;
    OEC |= PORTC_PIN6;

    /* 15. Standard requests.  The flag is taken before the handler runs:
     * the host may send the next SETUP as soon as this one's status stage
     * completes, and that one must not be lost.  Between requests, what
     * the Executive slave holds for a busy EP2 IN goes out once the host
     * has taken the packet before (nothing raises an interrupt for that:
     * while a packet waits, the slave keeps main_work set).  The loop
     * waits on main_work alone, so that an idle box waits on one bit - a
     * loop the emulator sees through instead of running it. */
    for (;;) {
        while (!main_work)
            ;
        main_work = 0;
        if (setup_pending) {
            setup_pending = 0;
            fw_setup_command();
        }
        exe_slave_idle();
    }
}
