/* Core test program: copies a block with both data pointers (DPTR0 reads,
 * DPTR1 writes, DPS toggled with INC as the chip's library routines do)
 * and fills a page through MOVX @R0 with MPAGE as the high byte.  Ends in
 * the SJMP $ at 0x3F00. */
#include <stdint.h>

__sfr __at(0x86) DPS;
__sfr __at(0x92) MPAGE;

__code __at(0x3F00) const uint8_t done_loop[2] = {0x80, 0xFE};

__xdata __at(0x2000) uint8_t src[32];
__xdata __at(0x2200) uint8_t dst[32];
__xdata __at(0x2300) uint8_t paged[16];

uint8_t sum_dst;
uint8_t sum_paged;
uint8_t dps_seen;

static void copy_dual(void) __naked {
    __asm
        mov     _DPS,#0x00
        mov     dptr,#0x2000
        inc     _DPS            ; DPTR1
        mov     dptr,#0x2200
        mov     r7,#32
00001$:
        inc     _DPS            ; 1 -> 0: only bit 0 exists
        movx    a,@dptr
        inc     dptr
        inc     _DPS            ; 0 -> 1
        movx    @dptr,a
        inc     dptr
        djnz    r7,00001$
        mov     _dps_seen,_DPS
        mov     _DPS,#0x00
        ret
    __endasm;
}

static void fill_page(void) __naked {
    __asm
        mov     r0,#0x00
        mov     r6,#16
00002$:
        mov     a,r0
        add     a,#0x40
        movx    @r0,a
        inc     r0
        djnz    r6,00002$
        ret
    __endasm;
}

void main(void) {
    uint8_t i;
    for (i = 0; i < 32; ++i) src[i] = (uint8_t)(i * 7 + 3);
    copy_dual();
    MPAGE = 0x23;
    fill_page();
    sum_dst = 0;
    for (i = 0; i < 32; ++i) sum_dst += dst[i];
    sum_paged = 0;
    for (i = 0; i < 16; ++i) sum_paged += paged[i];
    ((void (*)(void))0x3F00)();
}
