/*
 * fw.h - what the firmware's modules share: link constants, the state that
 * crosses module borders, and the entry points of each module.
 *
 * Concurrency rule of the whole firmware: the I2C interrupt is the only
 * high-priority one; USB, both UARTs and Timers 0 and 2 run at low priority
 * and never preempt one another, so state shared between them needs no
 * locking.  The main loop runs the standard-request handler, which shares
 * with the interrupt handlers only `setup_pending` and the stored
 * configuration values (a bus reset clears them), and hands what the
 * Executive slave holds to EP2 IN (with interrupts off); it sleeps on
 * `main_work`, which the interrupt handlers set when they leave it work.
 */
#ifndef FW_FW_H
#define FW_FW_H

#include <stdint.h>
#include "ezusb_regs.h"

/* ------------------------------------------------------------------------
 * Link protocol (the host's side is include/vendlink.h; the build checks
 * that the values below match it).
 * ---------------------------------------------------------------------- */
#define LINK_CMD_VERSION        0x00u
#define LINK_CMD_STATUS         0x01u
#define LINK_CMD_SELECT_MODE    0x02u
#define LINK_CMD_STOP           0x03u
#define LINK_CMD_SET_TIMER      0x04u
#define LINK_CMD_EEPROM_READ    0x05u
#define LINK_CMD_EEPROM_WRITE   0x06u

#define MODE_MDB_CASHLESS_SLAVE 0x01u
#define MODE_MDB_BILL_SLAVE     0x02u
#define MODE_MDB_CHANGER_SLAVE  0x04u
#define MODE_EXE_SLAVE          0x10u
#define MODE_EXE_MASTER         0x40u
#define MODE_MDB_MASTER         0x80u

#define LINK_NO_ANSWER_MDB      0xFEu
#define LINK_NO_ANSWER_EXE      0xFDu
#define MDB_ACK                 0x00u
#define MDB_RET                 0xAAu   /* the controller: send that again, now */
#define MDB_NAK                 0xFFu

/* A forwarded changer message: its first byte is the command index (low
 * three bits), CHANGER_FWD_REPLIED when the host's reply went out in
 * answer to it and the controller ACKed it, and the number of the host's
 * replies delivered or dropped so far, modulo 16 (see mdb.c).  A forwarded
 * cashless POLL carries CASHLESS_FWD_REPLIED beside its index when it took
 * the host's reply and the controller ACKed it. */
#define CHANGER_FWD_REPLIED     0x80u
#define CASHLESS_FWD_REPLIED    0x80u
#define CHANGER_FWD_DONE_MASK   0x78u
#define CHANGER_FWD_DONE_SHIFT  3u

#define LINK_EEPROM_READ_MAX    63u
#define LINK_EEPROM_WRITE_MAX   61u

/* Mode groups by UART. */
#define MODES_MDB_SLAVE  (MODE_MDB_CASHLESS_SLAVE | MODE_MDB_BILL_SLAVE | MODE_MDB_CHANGER_SLAVE)
#define MODES_UART0      (MODES_MDB_SLAVE | MODE_EXE_SLAVE)
#define MODES_UART1      (MODE_MDB_MASTER | MODE_EXE_MASTER)
#define MODES_ALL        (MODES_UART0 | MODES_UART1)

/* Version reply of LINK_CMD_VERSION. */
#define FW_VERSION_MAJOR 0x02u
#define FW_VERSION_MINOR 0x0Bu

/* Timer reload defaults (4 MHz counts: 0x10000 - R counts until overflow). */
#define FW_EOM_RELOAD_H    0xE0u   /* 0xE0BF: 8001 counts, 2.0 ms */
#define FW_EOM_RELOAD_L    0xBFu
#define FW_ANSWER_RELOAD_H 0xA2u   /* 0xA23F: 24001 counts, 6.0 ms */
#define FW_ANSWER_RELOAD_L 0x3Fu

/* ------------------------------------------------------------------------
 * State owned by usb.c
 * ---------------------------------------------------------------------- */
extern volatile uint8_t mode_set;          /* active mode bits */
extern volatile uint8_t eom_reload_h;      /* Timer 0 reload: end of message */
extern volatile uint8_t eom_reload_l;
extern volatile uint8_t answer_reload_h;   /* Timer 2 reload: answer time-out */
extern volatile uint8_t answer_reload_l;
extern volatile __bit setup_pending;       /* SETUP packet waits for main */
extern volatile __bit main_work;           /* main has work: a SETUP, or a packet for EP2 IN */
extern __bit remote_wakeup;                /* GET_STATUS device, bit 1 */
extern __bit usb_sleep;                    /* set by SUSPEND, never read */
extern uint16_t device_descriptor;         /* address of the descriptor answered */

/* ------------------------------------------------------------------------
 * Entry points
 * ---------------------------------------------------------------------- */
/* usb.c */
void usb_init(void);
void fw_setup_command(void);

/* descriptors.c: see descriptors.h */

/* eeprom.c */
void i2c_init(void);
/* Transfers between the EEPROM and XDATA; 1 on success, 0 on failure.
 * They wait (bounded) for the I2C interrupt, so they must not be called
 * with the I2C interrupt masked. */
uint8_t fw_eeprom_read(uint8_t address, uint8_t length, __xdata uint8_t *dest);
uint8_t fw_eeprom_write(uint8_t address, uint8_t length, __xdata uint8_t *src);

/* delay.c: calibrated busy waits (registers only, safe in any context). */
void fw_delay_unit(void);              /* 6000 cycles: 1 ms at 24 MHz, 0.5 ms at 48 MHz */
void fw_pause_2500us(void);            /* 30010 cycles: 2.5 ms at 48 MHz */

/* mdb.c: MDB slave (UART 0) and MDB master (UART 1); also the mode hooks
 * that LINK_CMD_SELECT_MODE / LINK_CMD_STOP call. */
void mdb_init(void);
void mdb_slave_reply_packet(uint8_t device);   /* EP2/3/4 OUT packet for device 1/2/4 */
void mdb_slave_stopped(uint8_t device);        /* device's mode was just removed */
void mdb_drop_cashless_reply(void);            /* EP2 OUT is needed by the Executive slave */
void master_send_packet(void);                 /* EP7 OUT packet */
void master_reset(void);                       /* abandon any master exchange */
void engines_usb_reset(void);                  /* bus reset re-armed the OUT endpoints */

/* executive.c */
void exe_init(void);
void exe_slave_serial(void);                   /* UART 0 event, Executive slave */
void exe_slave_packet(void);                   /* EP2 OUT packet, Executive slave */
void exe_slave_idle(void);                     /* main loop: arm what waits for EP2 IN */
void exe_master_serial(void);                  /* UART 1 event, Executive master */
void exe_master_send(void);                    /* EP7 OUT packet (master_length set), Executive master */
void exe_master_timeout(void);                 /* Timer 2 overflow, Executive master */
void exe_master_reset(void);

/* State shared by the engines of one UART (mdb.c); a UART serves either its
 * MDB or its Executive engine at a time. */
extern volatile uint8_t rx_count;              /* UART 0: bytes collected in the IN buffer */
extern volatile uint8_t send_index;            /* UART 1: byte of the host packet being sent */
extern volatile uint8_t master_length;         /* UART 1: length of that packet */
extern volatile __bit ep7_held;                /* EP7 OUT un-armed by the engine */

/* Interrupt handlers; the vectors and the USB jump table (vectors.asm)
 * reach them. */
void fw_message_end_isr(void) __interrupt;
void fw_uart0_isr(void) __interrupt;
void fw_answer_timeout_isr(void) __interrupt;
void fw_uart1_isr(void) __interrupt;
void fw_i2c_isr(void) __interrupt;
void fw_sudav_isr(void) __interrupt;
void fw_sof_isr(void) __interrupt;
void fw_sutok_isr(void) __interrupt;
void fw_suspend_isr(void) __interrupt;
void fw_usb_reset_isr(void) __interrupt;
void fw_command_isr(void) __interrupt;
void fw_slave_reply2_isr(void) __interrupt;
void fw_slave_reply3_isr(void) __interrupt;
void fw_slave_reply4_isr(void) __interrupt;
void fw_ep5_out_isr(void) __interrupt;
void fw_ep6_out_isr(void) __interrupt;
void fw_master_send_isr(void) __interrupt;

/* Helpers for both engines. */
#define ENDPOINT_OF_SLAVE(device) ((device) == MODE_MDB_CHANGER_SLAVE ? 4u : (uint8_t)((device) + 1u))

/* Load Timer 2 with the answer time-out and start it; clear its overflow so
 * that a stale overflow cannot end the new wait. */
#define T2_START()                     \
    do {                               \
        TR2 = 0;                       \
        TH2 = answer_reload_h;         \
        TL2 = answer_reload_l;         \
        TF2 = 0;                       \
        TR2 = 1;                       \
    } while (0)
#define T2_STOP()  do { TR2 = 0; TF2 = 0; } while (0)

/* IN endpoint n (1..7) still holds a packet the host has not taken: until
 * it does, the buffer is the USB core's and must not be written (INnCS
 * bit 1).  The host-side test build supplies its own. */
#ifndef IN_BUSY
#define IN_BUSY(n) (FW_XREG(IN_CS_ADDR(n)) & 0x02u)
#endif

/* Re-arm an OUT endpoint n (1..7): any write to OUTnBC does it. */
#define OUT_REARM(n) (FW_XREG(OUT_BC_ADDR(n)) = 0)
/* Every OUT endpoint 1-7 armed afresh (what they held is dropped). */
#define OUT_REARM_ALL() \
    do { OUT_REARM(1); OUT_REARM(2); OUT_REARM(3); OUT_REARM(4); \
         OUT_REARM(5); OUT_REARM(6); OUT_REARM(7); } while (0)

#endif /* FW_FW_H */
