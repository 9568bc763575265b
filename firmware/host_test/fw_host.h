/*
 * fw_host.h - the test side of the host build of the firmware (fw_host.c).
 */
#ifndef FW_HOST_H
#define FW_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up state: variables initialised, endpoints armed, no mode, EEPROM
 * present and blank (all zero) unless the test fills fw_test_eeprom. */
void fw_test_boot(void);

extern uint8_t fw_test_eeprom[256];
extern int fw_test_eeprom_present;
extern int fw_test_pauses;         /* 2.5 ms pauses taken */

/* UART n: a received character; the end of the character being sent
 * (0 when none was on the wire); the characters sent since the last call,
 * value | 0x100 when the 9th bit was set. */
void fw_test_uart_rx(int uart, uint8_t value, int ninth);
int fw_test_uart_tx_done(int uart);
int fw_test_uart_sent(int uart, uint16_t *out, int max);
int fw_test_uart_enabled(int uart);

/* Timers: overflow now (0 when the timer is not running). */
int fw_test_timer0_expire(void);
int fw_test_timer2_expire(void);
int fw_test_timer0_running(void);
int fw_test_timer1_running(void);
int fw_test_timer2_running(void);
unsigned fw_test_timer0_reload(void);
unsigned fw_test_timer2_reload(void);

/* USB: a host packet on OUT endpoint ep (0 when the endpoint is not armed:
 * the host's write would wait); the packet armed on IN endpoint ep (-1 when
 * none), which the host thereby takes. */
int fw_test_usb_out(int ep, const uint8_t *data, int length);
int fw_test_out_armed(int ep);
int fw_test_usb_in(int ep, uint8_t *data);
uint8_t *fw_test_xdata(unsigned address);
void fw_test_usb_bus_reset(void);

/* A standard request through the main loop's handler: -1 when EP0 was
 * stalled; the data stage is in IN0BUF / IN0BC or behind SUDPTR. */
int fw_test_setup(const uint8_t request[8]);
unsigned fw_test_sudptr(void);
unsigned fw_test_descriptor_address(int which);

uint8_t fw_test_mode_set(void);

#ifdef __cplusplus
}
#endif

#endif /* FW_HOST_H */
