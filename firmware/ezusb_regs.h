/*
 * ezusb_regs.h - the registers of the box's USB controller (EZ-USB AN21xx
 * family, enhanced 8051 core) that this firmware touches.
 *
 * Written for this firmware from the chip's published register map; names
 * follow the chip's own names.  SFRs are declared with SDCC's __sfr/__sbit;
 * the memory-mapped USB registers (0x7B40-0x7FFF in XDATA) are macros that
 * dereference a constant address, so no header defines a linker symbol and
 * every file may include this one.
 */
#ifndef FW_EZUSB_REGS_H
#define FW_EZUSB_REGS_H

#include <stdint.h>

/* ------------------------------------------------------------------------
 * SFRs of the enhanced 8051 core
 * ---------------------------------------------------------------------- */
__sfr __at(0x81) SP;
__sfr __at(0x82) DPL;
__sfr __at(0x83) DPH;
__sfr __at(0x86) DPS;
__sfr __at(0x87) PCON;     /* b7 SMOD0: double baud rate of UART 0 */
__sfr __at(0x88) TCON;
__sfr __at(0x89) TMOD;
__sfr __at(0x8A) TL0;
__sfr __at(0x8B) TL1;
__sfr __at(0x8C) TH0;
__sfr __at(0x8D) TH1;
__sfr __at(0x8E) CKCON;    /* b5 T2M, b4 T1M, b3 T0M, b2..b0 MOVX stretch */
__sfr __at(0x91) EXIF;     /* b5 I2CINT, b4 USBINT (cleared by writing 0) */
__sfr __at(0x92) MPAGE;
__sfr __at(0x98) SCON0;
__sfr __at(0x99) SBUF0;
__sfr __at(0xA8) IE;
__sfr __at(0xB8) IP;
__sfr __at(0xC0) SCON1;
__sfr __at(0xC1) SBUF1;
__sfr __at(0xC8) T2CON;
__sfr __at(0xCA) RCAP2L;
__sfr __at(0xCB) RCAP2H;
__sfr __at(0xCC) TL2;
__sfr __at(0xCD) TH2;
__sfr __at(0xD0) PSW;
__sfr __at(0xD8) EICON;    /* b7 SMOD1, b5 ERESI, b4 RESI */
__sfr __at(0xE0) ACC;
__sfr __at(0xE8) EIE;      /* b1 EI2C, b0 EUSB */
__sfr __at(0xF0) B;
__sfr __at(0xF8) EIP;      /* b1 PI2C, b0 PUSB */

/* TCON */
__sbit __at(0x8C) TR0;
__sbit __at(0x8D) TF0;
__sbit __at(0x8E) TR1;
__sbit __at(0x8F) TF1;
/* SCON0 */
__sbit __at(0x98) RI_0;
__sbit __at(0x99) TI_0;
__sbit __at(0x9A) RB8_0;
__sbit __at(0x9B) TB8_0;
__sbit __at(0x9C) REN_0;
/* IE */
__sbit __at(0xA9) ET0;
__sbit __at(0xAB) ET1;
__sbit __at(0xAC) ES0;
__sbit __at(0xAD) ET2;
__sbit __at(0xAE) ES1;
__sbit __at(0xAF) EA;
/* SCON1 */
__sbit __at(0xC0) RI_1;
__sbit __at(0xC1) TI_1;
__sbit __at(0xC2) RB8_1;
__sbit __at(0xC3) TB8_1;
/* T2CON */
__sbit __at(0xCA) TR2;
__sbit __at(0xCE) EXF2;
__sbit __at(0xCF) TF2;
/* PSW */
__sbit __at(0xD0) P;       /* parity of the accumulator */
/* EICON */
__sbit __at(0xDC) RESI;
__sbit __at(0xDF) SMOD1;
/* EIE */
__sbit __at(0xE8) EUSB;
__sbit __at(0xE9) EI2C;
/* EIP */
__sbit __at(0xF8) PUSB;
__sbit __at(0xF9) PI2C;

/* Bit masks of the SFRs above that are not bit-addressable. */
#define CKCON_T0M     0x08u
#define EXIF_USBINT   0x10u
#define EXIF_I2CINT   0x20u
#define CKCON_T1M     0x10u
#define CKCON_T2M     0x20u
#define CKCON_STRETCH 0x07u

/* ------------------------------------------------------------------------
 * Memory-mapped USB registers (XDATA)
 *
 * Every access goes through FW_XDATA_AT, and every byte sent on a UART
 * through UARTn_SEND, so that a host-side test build can map them onto
 * its model of the chip (firmware/host_test).
 * ---------------------------------------------------------------------- */
#ifndef FW_XDATA_AT
#define FW_XDATA_AT(addr) ((volatile __xdata uint8_t *)(addr))
#endif
#define FW_XREG(addr) (*FW_XDATA_AT(addr))

/* Endpoint buffers, 64 bytes each: INnBUF = 0x7F00 - 0x80 n,
 * OUTnBUF = 0x7EC0 - 0x80 n. */
#define FW_EP_SIZE 64u
#define IN_BUF_ADDR(n)  (0x7F00u - 0x80u * (n))
#define OUT_BUF_ADDR(n) (0x7EC0u - 0x80u * (n))
#define IN0BUF  FW_XDATA_AT(IN_BUF_ADDR(0))
#define IN1BUF  FW_XDATA_AT(IN_BUF_ADDR(1))
#define IN2BUF  FW_XDATA_AT(IN_BUF_ADDR(2))
#define IN7BUF  FW_XDATA_AT(IN_BUF_ADDR(7))
#define OUT1BUF FW_XDATA_AT(OUT_BUF_ADDR(1))
#define OUT2BUF FW_XDATA_AT(OUT_BUF_ADDR(2))
#define OUT7BUF FW_XDATA_AT(OUT_BUF_ADDR(7))

#define CPUCS     FW_XREG(0x7F92)  /* b3: core at 48 MHz, loops run twice */
#define PORTACFG  FW_XREG(0x7F93)
#define PORTBCFG  FW_XREG(0x7F94)  /* b3 TXD1, b2 RXD1 */
#define PORTCCFG  FW_XREG(0x7F95)  /* b1 TXD0, b0 RXD0 */
#define OUTA      FW_XREG(0x7F96)
#define OUTB      FW_XREG(0x7F97)
#define OUTC      FW_XREG(0x7F98)
#define PINSC     FW_XREG(0x7F9B)
#define OEA       FW_XREG(0x7F9C)
#define OEB       FW_XREG(0x7F9D)
#define OEC       FW_XREG(0x7F9E)
#define I2CS      FW_XREG(0x7FA5)
#define I2DAT     FW_XREG(0x7FA6)
#define IVEC      FW_XREG(0x7FA8)
#define IN07IRQ   FW_XREG(0x7FA9)  /* write 1 to clear a request */
#define OUT07IRQ  FW_XREG(0x7FAA)
#define USBIRQ    FW_XREG(0x7FAB)
#define IN07IEN   FW_XREG(0x7FAC)
#define OUT07IEN  FW_XREG(0x7FAD)
#define USBIEN    FW_XREG(0x7FAE)
#define USBBAV    FW_XREG(0x7FAF)
#define EP0CS     FW_XREG(0x7FB4)
#define IN0BC     FW_XREG(0x7FB5)
#define IN1BC     FW_XREG(0x7FB7)
#define IN2BC     FW_XREG(0x7FB9)
#define IN7BC     FW_XREG(0x7FC3)
#define OUT1BC    FW_XREG(0x7FC7)
#define OUT2BC    FW_XREG(0x7FC9)
#define OUT7BC    FW_XREG(0x7FD3)
#define SUDPTRH   FW_XREG(0x7FD4)
#define SUDPTRL   FW_XREG(0x7FD5)
#define USBCS     FW_XREG(0x7FD6)
#define TOGCTL    FW_XREG(0x7FD7)
#define IN07VAL   FW_XREG(0x7FDE)
#define OUT07VAL  FW_XREG(0x7FDF)
#define SETUPDAT  FW_XDATA_AT(0x7FE8)

/* Per-endpoint control/status and byte-count registers, n = 1..7:
 * INnCS = 0x7FB4 + 2n, INnBC = 0x7FB5 + 2n, OUTnCS = 0x7FC4 + 2n,
 * OUTnBC = 0x7FC5 + 2n. */
#define IN_CS_ADDR(n)  (0x7FB4u + 2u * (n))
#define IN_BC_ADDR(n)  (0x7FB5u + 2u * (n))
#define OUT_CS_ADDR(n) (0x7FC4u + 2u * (n))
#define OUT_BC_ADDR(n) (0x7FC5u + 2u * (n))

/* Transmit a byte; TB8 (the 9th bit) must be set first. */
#ifndef UART0_SEND
#define UART0_SEND(v) (SBUF0 = (v))
#define UART1_SEND(v) (SBUF1 = (v))
#endif

/* USBIRQ / USBIEN bits */
#define USBIRQ_SUDAV 0x01u
#define USBIRQ_SOF   0x02u
#define USBIRQ_SUTOK 0x04u
#define USBIRQ_SUSP  0x08u
#define USBIRQ_URES  0x10u
/* USBBAV */
#define USBBAV_AVEN  0x01u
/* EP0CS and the endpoint CS registers */
#define EP0CS_STALL  0x01u
#define EP0CS_HSNAK  0x02u
#define EP0CS_IN0BSY 0x04u
#define EPCS_STALL   0x01u
/* USBCS */
#define USBCS_RENUM  0x02u
#define USBCS_DISCOE 0x04u
#define USBCS_DISCON 0x08u
/* TOGCTL */
#define TOGCTL_IO    0x10u
#define TOGCTL_R     0x20u
/* I2CS */
#define I2CS_DONE    0x01u
#define I2CS_ACK     0x02u
#define I2CS_BERR    0x04u
#define I2CS_LASTRD  0x20u
#define I2CS_STOP    0x40u
#define I2CS_START   0x80u
/* CPUCS */
#define CPUCS_48MHZ  0x08u

#endif /* FW_EZUSB_REGS_H */
