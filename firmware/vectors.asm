;-----------------------------------------------------------------------------
; vectors.asm - reset code, interrupt vectors and the USB autovector table.
;
; This module is linked first: its area list fixes the order of all areas,
; and its HOME area starts at code address 0.  HOME holds, in this order:
;   0x0000-0x004D  the interrupt vectors (unused ones stay fill bytes)
;   0x006B-        the reset code and the stub for USB sources never enabled
;   0x0100-0x0157  the USB autovector jump table, on a 256-byte page: with
;                  USBBAV.AVEN set, the controller replaces the low address
;                  byte of the LJMP at 0x0043 by the source's vector (0x00,
;                  0x04, ... 0x54), so each source lands on its own entry.
; The descriptor area DSCR follows at 0x0158 (even: SUDPTR wants
; word-aligned descriptors), then start-up initialisers and the C code.
; The build check (check_image.cmake) verifies the page alignment and
; evenness from the linker map.
;-----------------------------------------------------------------------------
        .module vectors

        .globl  _fw_main
        .globl  _fw_message_end_isr
        .globl  _fw_uart0_isr
        .globl  _fw_answer_timeout_isr
        .globl  _fw_uart1_isr
        .globl  _fw_i2c_isr
        .globl  _fw_sudav_isr
        .globl  _fw_sof_isr
        .globl  _fw_sutok_isr
        .globl  _fw_suspend_isr
        .globl  _fw_usb_reset_isr
        .globl  _fw_command_isr
        .globl  _fw_slave_reply2_isr
        .globl  _fw_slave_reply3_isr
        .globl  _fw_slave_reply4_isr
        .globl  _fw_ep5_out_isr
        .globl  _fw_ep6_out_isr
        .globl  _fw_master_send_isr
        .globl  fw_usb_jump_table
        .globl  __start__stack

EXIF    =       0x91            ; b4 USBINT
RESI    =       0xDC            ; EICON.4, resume interrupt flag

;----------------------------------------------------------------------------
; Area order (same as SDCC's own modules, with DSCR after HOME)
;----------------------------------------------------------------------------
        .area   RSEG    (ABS,DATA)
        .area   REG_BANK_0      (REL,OVR,DATA)
        .area   BIT_BANK        (REL,OVR,DATA)
        .area   DSEG    (DATA)
        .area   OSEG    (OVR,DATA)
        .area   ISEG    (DATA)
        .area   IABS    (ABS,DATA)
        .area   BSEG    (BIT)
        .area   PSEG    (PAG,XDATA)
        .area   XSEG    (XDATA)
        .area   XABS    (ABS,XDATA)
        .area   XISEG   (XDATA)
        .area   HOME    (CODE)
        .area   DSCR    (CODE)
        .area   GSINIT0 (CODE)
        .area   GSINIT1 (CODE)
        .area   GSINIT2 (CODE)
        .area   GSINIT3 (CODE)
        .area   GSINIT4 (CODE)
        .area   GSINIT5 (CODE)
        .area   GSINIT  (CODE)
        .area   GSFINAL (CODE)
        .area   CSEG    (CODE)
        .area   CONST   (CODE)
        .area   XINIT   (CODE)
        .area   CABS    (ABS,CODE)

; The stack starts above every variable: the linker puts SSEG last.
        .area   SSEG
__start__stack:
        .ds     1

;----------------------------------------------------------------------------
; Interrupt vectors
;----------------------------------------------------------------------------
        .area   HOME    (CODE)
fw_vectors:
        ljmp    fw_reset                        ; 0x0000 reset
        .ds     0x000B - 0x0003
        ljmp    _fw_message_end_isr             ; 0x000B Timer 0
        .ds     0x0023 - 0x000E
        ljmp    _fw_uart0_isr                   ; 0x0023 UART 0
        .ds     0x002B - 0x0026
        ljmp    _fw_answer_timeout_isr          ; 0x002B Timer 2
        .ds     0x0033 - 0x002E
        clr     RESI                            ; 0x0033 resume
        reti
        .ds     0x003B - 0x0036
        ljmp    _fw_uart1_isr                   ; 0x003B UART 1
        .ds     0x0043 - 0x003E
        ljmp    fw_usb_jump_table               ; 0x0043 USB (INT2), autovectored
        .ds     0x004B - 0x0046
        ljmp    _fw_i2c_isr                     ; 0x004B I2C (INT3)
        .ds     0x006B - 0x004E                 ; INT4-INT6 vectors: unused

;----------------------------------------------------------------------------
; Reset: clear all internal RAM (variables start at zero), set the stack,
; run the C initialisers (GSINIT) and enter fw_main (GSFINAL).
;----------------------------------------------------------------------------
fw_reset:
        clr     a
        mov     r0,a                            ; 0x00 first, then 0xFF down to 0x01
00001$:
        mov     @r0,a
        djnz    r0,00001$
        mov     sp,#(__start__stack - 1)
        ljmp    fw_gsinit

; USB sources that are never enabled (SOF aside, which has its handler):
; clear the USB interrupt flag so that a stray request cannot repeat.
fw_usb_unused:
        anl     EXIF,#0xEF
        reti

        .ds     0x0100 - (. - fw_vectors)       ; up to the next page

;----------------------------------------------------------------------------
; USB autovector table: one 4-byte entry per source (LJMP and a pad byte)
;----------------------------------------------------------------------------
fw_usb_jump_table:
        ljmp    _fw_sudav_isr                   ; 0x00 SUDAV
        .db     0
        ljmp    _fw_sof_isr                     ; 0x04 SOF
        .db     0
        ljmp    _fw_sutok_isr                   ; 0x08 SUTOK
        .db     0
        ljmp    _fw_suspend_isr                 ; 0x0C SUSPEND
        .db     0
        ljmp    _fw_usb_reset_isr               ; 0x10 USB reset
        .db     0
        ljmp    fw_usb_unused                   ; 0x14 reserved
        .db     0
        ljmp    fw_usb_unused                   ; 0x18 EP0 IN
        .db     0
        ljmp    fw_usb_unused                   ; 0x1C EP0 OUT
        .db     0
        ljmp    fw_usb_unused                   ; 0x20 EP1 IN
        .db     0
        ljmp    _fw_command_isr                 ; 0x24 EP1 OUT: command pipe
        .db     0
        ljmp    fw_usb_unused                   ; 0x28 EP2 IN
        .db     0
        ljmp    _fw_slave_reply2_isr            ; 0x2C EP2 OUT
        .db     0
        ljmp    fw_usb_unused                   ; 0x30 EP3 IN
        .db     0
        ljmp    _fw_slave_reply3_isr            ; 0x34 EP3 OUT
        .db     0
        ljmp    fw_usb_unused                   ; 0x38 EP4 IN
        .db     0
        ljmp    _fw_slave_reply4_isr            ; 0x3C EP4 OUT
        .db     0
        ljmp    fw_usb_unused                   ; 0x40 EP5 IN
        .db     0
        ljmp    _fw_ep5_out_isr                 ; 0x44 EP5 OUT
        .db     0
        ljmp    fw_usb_unused                   ; 0x48 EP6 IN
        .db     0
        ljmp    _fw_ep6_out_isr                 ; 0x4C EP6 OUT
        .db     0
        ljmp    fw_usb_unused                   ; 0x50 EP7 IN
        .db     0
        ljmp    _fw_master_send_isr             ; 0x54 EP7 OUT
        .db     0

;----------------------------------------------------------------------------
; Start-up chain: initialisers of the C modules land in GSINIT between
; these two pieces.
;----------------------------------------------------------------------------
        .area   GSINIT0 (CODE)
fw_gsinit:
        .area   GSFINAL (CODE)
        ljmp    _fw_main
