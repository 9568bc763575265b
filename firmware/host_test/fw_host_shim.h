/*
 * fw_host_shim.h - compiles the firmware's engines with the host's C
 * compiler for the logic tests in this folder.
 *
 * SDCC's storage keywords vanish, SFRs become plain bytes, XDATA (USB
 * registers and endpoint buffers) becomes an array, and the bytes the
 * firmware sends on a UART go to a log together with their 9th bit.  The
 * parity flag P follows the accumulator as the core's does.  Structs are
 * packed as SDCC lays them out.
 */
#ifndef FW_HOST_SHIM_H
#define FW_HOST_SHIM_H

#include <stdint.h>

#define __sfr volatile uint8_t
#define __sbit volatile uint8_t
#define __at(x)
#define __xdata
#define __idata
#define __code
#define __bit uint8_t
#define __interrupt
#define __naked

#pragma pack(1)

extern uint8_t fw_test_xmem[65536];
#define FW_XDATA_AT(addr) ((volatile uint8_t *)&fw_test_xmem[(uint16_t)(addr)])

void fw_test_uart_send(int uart, uint8_t value);
#define UART0_SEND(v) fw_test_uart_send(0, (v))
#define UART1_SEND(v) fw_test_uart_send(1, (v))

/* IN endpoint n armed and not yet taken by the host (the model keeps that
 * in the byte count, see fw_host.c). */
int fw_test_in_busy(unsigned ep);
#define IN_BUSY(n) fw_test_in_busy(n)

#include "../ezusb_regs.h"

#undef P
#define P ((uint8_t)__builtin_parity(ACC))

#endif /* FW_HOST_SHIM_H */
