/* Peripheral test program: the serial EEPROM through the I2C master, each
 * byte's end signalled by the I2C interrupt.  Writes four bytes at 0x30,
 * polls the part until it acknowledges again (it is busy with its write
 * cycle), reads the bytes back with LASTRD and STOP.  Results in XDATA:
 * 0x1000-0x1003 the bytes read, 0x1004/5 the polls that got no ACK,
 * 0x1006 the ACKs of the write (one bit a byte), 0x1007 = 0xD0 when done. */
#include <stdint.h>

__sfr __at(0x91) EXIF;
__sfr __at(0xA8) IE;
__sfr __at(0xE8) EIE;

__xdata __at(0x7FA5) volatile uint8_t I2CS;
__xdata __at(0x7FA6) volatile uint8_t I2DAT;

#define START 0x80
#define STOP 0x40
#define LASTRD 0x20
#define ACK 0x02

__xdata __at(0x1000) uint8_t read_back[4];
__xdata __at(0x1004) uint16_t busy_polls;
__xdata __at(0x1006) uint8_t write_acks;
__xdata __at(0x1007) uint8_t finished;

volatile uint8_t done;

void i2c_isr(void) __interrupt(9) {
    EXIF &= ~0x20;
    done = 1;
}

static void wait_done(void) {
    while (!done)
        ;
    done = 0;
}

static uint8_t send(uint8_t b) {
    I2DAT = b;
    wait_done();
    return (I2CS & ACK) != 0;
}

static void stop(void) {
    I2CS |= STOP;
    while (I2CS & STOP)
        ;
}

static const uint8_t pattern[4] = {0xDE, 0xAD, 0xBE, 0xEF};

void main(void) {
    uint8_t i;
    finished = 0;
    busy_polls = 0;
    write_acks = 0;
    EIE |= 0x02; /* EI2C */
    IE = 0x80;

    I2CS |= START;
    write_acks = send(0xA0);
    write_acks |= send(0x30) << 1;
    for (i = 0; i < 4; ++i) write_acks |= send(pattern[i]) << (i + 2);
    stop();

    for (;;) {
        I2CS |= START;
        if (send(0xA0)) break;
        stop();
        ++busy_polls;
    }
    send(0x30);
    I2CS |= START;
    send(0xA1);
    (void)I2DAT; /* starts the first byte */
    for (i = 0; i < 4; ++i) {
        wait_done();
        if (i == 2) I2CS |= LASTRD;
        if (i == 3) I2CS |= STOP;
        read_back[i] = I2DAT;
    }
    while (I2CS & STOP)
        ;
    finished = 0xD0;
    for (;;)
        ;
}
