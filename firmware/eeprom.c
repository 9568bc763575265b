/*
 * eeprom.c - transfers with the serial EEPROM on the controller's I2C bus
 * (device address 0xA0/0xA1, one-byte word addresses), driven byte by byte
 * by the high-priority I2C interrupt.
 *
 * The caller (the command handler, inside the low-priority USB interrupt,
 * or start-up) starts a transfer and polls `i2c_state` until the interrupt
 * has finished it, with a bounded wait.
 */
#include "fw.h"

#define EEPROM_WRITE_ADDRESS 0xA0u
#define EEPROM_READ_ADDRESS  0xA1u

/* Word addresses 0-9 hold the controller's own boot data and are never
 * written.  Addresses up to 15 share a page with them on the small parts
 * (8- or 16-byte pages), and a page write wraps inside its page, so a write
 * that starts below 16 must also end by 16. */
#define EEPROM_FIRST_WRITABLE 10u
#define EEPROM_GUARD_END      16u

/* Transfer states. */
#define I2C_IDLE          0u
#define I2C_READ_ADDRESS  1u   /* send the word address, then stop */
#define I2C_WRITE_ADDRESS 2u   /* send the word address, then the data */
#define I2C_WRITE_DATA    3u
#define I2C_READ_START    4u   /* device acknowledged 0xA1: clock in byte 0 */
#define I2C_READ_DATA     5u
#define I2C_STOP          6u
#define I2C_BUS_ERROR     7u
#define I2C_NO_ACK        8u

#define I2C_WAIT_POLLS 500u    /* x one fw_delay_unit: about 250 ms at 48 MHz */
#define I2C_STOP_POLLS 250u

static volatile uint8_t i2c_state;
static volatile uint8_t i2c_address;
static volatile uint8_t i2c_length;
static volatile uint8_t i2c_index;
static __xdata uint8_t *volatile i2c_buffer;

void i2c_init(void)
{
    i2c_state = I2C_IDLE;
    PI2C = 1;   /* the only high-priority interrupt */
    EI2C = 1;
}

void fw_i2c_isr(void) __interrupt
{
    uint8_t status = I2CS;
    uint8_t state = i2c_state;

    EXIF &= (uint8_t)~EXIF_I2CINT;
    /* Nothing is in progress in these states: a stray interrupt must not
     * turn an idle controller into a failed one. */
    if (state == I2C_IDLE || state >= I2C_BUS_ERROR)
        return;
    if (status & I2CS_BERR) {
        i2c_state = I2C_BUS_ERROR;
        return;
    }
    /* While reading, the acknowledge bit is the controller's own. */
    if (!(status & I2CS_ACK) && state != I2C_READ_DATA) {
        i2c_state = I2C_NO_ACK;
        return;
    }
    switch (state) {
    case I2C_READ_ADDRESS:
        I2DAT = i2c_address;
        i2c_state = I2C_STOP;
        break;
    case I2C_WRITE_ADDRESS:
        I2DAT = i2c_address;
        i2c_index = 0;
        i2c_state = I2C_WRITE_DATA;
        break;
    case I2C_WRITE_DATA:
        I2DAT = i2c_buffer[i2c_index];
        if (++i2c_index == i2c_length)
            i2c_state = I2C_STOP;
        break;
    case I2C_READ_START:
        i2c_index = 0;
        if (i2c_length == 1u)
            I2CS |= I2CS_LASTRD;
        (void)I2DAT;   /* the read clocks in the first byte */
        i2c_state = I2C_READ_DATA;
        break;
    case I2C_READ_DATA:
        ++i2c_index;
        if (i2c_index == (uint8_t)(i2c_length - 1u))
            I2CS |= I2CS_LASTRD;
        if (i2c_index == i2c_length) {
            /* STOP before the last read, so that reading I2DAT does not
             * clock in another byte. */
            I2CS |= I2CS_STOP;
            i2c_state = I2C_IDLE;
        }
        i2c_buffer[(uint8_t)(i2c_index - 1u)] = I2DAT;
        break;
    case I2C_STOP:
        I2CS |= I2CS_STOP;
        i2c_state = I2C_IDLE;
        break;
    default:
        break;
    }
}

/* Lets a STOP that is still on its way finish before the next START
 * (bounded: the controller clears the bit once the stop has been sent). */
static void i2c_stop_done(void)
{
    uint8_t n = I2C_STOP_POLLS;

    while ((I2CS & I2CS_STOP) && --n != 0u)
        ;
}

/* Starts a transfer with the device address byte; the state is set first
 * so that even an immediate interrupt finds it. */
static void i2c_start(uint8_t state, uint8_t device)
{
    i2c_stop_done();
    i2c_state = state;
    I2CS |= I2CS_START;
    I2DAT = device;
}

/* 1 when the interrupt finished the transfer, 0 on a bus error, a missing
 * acknowledge or time-out; the state is idle again either way, and a failed
 * transfer releases the bus with a STOP. */
static uint8_t i2c_wait(void)
{
    uint16_t polls = I2C_WAIT_POLLS;
    uint8_t state;

    do {
        state = i2c_state;
        if (state == I2C_IDLE)
            return 1;
        if (state >= I2C_BUS_ERROR)
            break;
        fw_delay_unit();
    } while (--polls != 0u);
    i2c_state = I2C_IDLE;
    I2CS |= I2CS_STOP;
    return 0;
}

uint8_t fw_eeprom_read(uint8_t address, uint8_t length, __xdata uint8_t *dest)
{
    if (i2c_state != I2C_IDLE || length == 0u)
        return 0;
    i2c_address = address;
    i2c_length = length;
    i2c_buffer = dest;
    /* Set the word address with an empty write, then read from it. */
    i2c_start(I2C_READ_ADDRESS, EEPROM_WRITE_ADDRESS);
    if (!i2c_wait())
        return 0;
    i2c_start(I2C_READ_START, EEPROM_READ_ADDRESS);
    return i2c_wait();
}

uint8_t fw_eeprom_write(uint8_t address, uint8_t length, __xdata uint8_t *src)
{
    if (i2c_state != I2C_IDLE || length == 0u)
        return 0;
    if (address < EEPROM_FIRST_WRITABLE)
        return 0;
    if (address < EEPROM_GUARD_END && (uint16_t)address + length > EEPROM_GUARD_END)
        return 0;
    i2c_address = address;
    i2c_length = length;
    i2c_buffer = src;
    /* No acknowledge polling afterwards: the EEPROM's own write cycle is
     * not awaited. */
    i2c_start(I2C_WRITE_ADDRESS, EEPROM_WRITE_ADDRESS);
    return i2c_wait();
}
