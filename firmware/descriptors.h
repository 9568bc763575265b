/*
 * descriptors.h - the USB descriptors of the firmware, as typed tables.
 *
 * SDCC lays structs out without padding and stores 16-bit fields least
 * significant byte first, which is USB's byte order, so these structs are
 * the bytes on the wire.
 */
#ifndef FW_DESCRIPTORS_H
#define FW_DESCRIPTORS_H

#include <stdint.h>

#define USB_DT_DEVICE    0x01u
#define USB_DT_CONFIG    0x02u
#define USB_DT_STRING    0x03u
#define USB_DT_INTERFACE 0x04u
#define USB_DT_ENDPOINT  0x05u

#define FW_ENDPOINT_COUNT 14u
#define FW_DESC_ID_PRODUCT 10u  /* offset of idProduct in the device descriptor */

struct usb_device_descriptor {
    uint8_t  bLength;
    uint8_t  bDescriptorType;
    uint16_t bcdUSB;
    uint8_t  bDeviceClass;
    uint8_t  bDeviceSubClass;
    uint8_t  bDeviceProtocol;
    uint8_t  bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t  iManufacturer;
    uint8_t  iProduct;
    uint8_t  iSerialNumber;
    uint8_t  bNumConfigurations;
};

struct usb_config_descriptor {
    uint8_t  bLength;
    uint8_t  bDescriptorType;
    uint16_t wTotalLength;
    uint8_t  bNumInterfaces;
    uint8_t  bConfigurationValue;
    uint8_t  iConfiguration;
    uint8_t  bmAttributes;
    uint8_t  bMaxPower;
};

struct usb_interface_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};

struct usb_endpoint_descriptor {
    uint8_t  bLength;
    uint8_t  bDescriptorType;
    uint8_t  bEndpointAddress;
    uint8_t  bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t  bInterval;
};

/* The configuration with everything that wTotalLength covers. */
struct fw_configuration {
    struct usb_config_descriptor    config;
    struct usb_interface_descriptor interface;
    struct usb_endpoint_descriptor  endpoints[FW_ENDPOINT_COUNT];
};

/* String descriptors; the texts are UTF-16LE without terminator. */
struct fw_string0 { uint8_t bLength; uint8_t bDescriptorType; uint16_t wLangId[1]; };
struct fw_string1 { uint8_t bLength; uint8_t bDescriptorType; uint16_t text[12]; };
struct fw_string2 { uint8_t bLength; uint8_t bDescriptorType; uint16_t text[13]; };

/* The whole table, contiguous in code memory: the configuration and string
 * requests walk it by the length fields, and two zero bytes end it. */
struct fw_descriptor_table {
    struct usb_device_descriptor device;
    struct fw_configuration      configuration;
    struct fw_string0            string0;
    struct fw_string1            string1;
    struct fw_string2            string2;
    uint8_t                      terminator[2];
};

extern const __code struct fw_descriptor_table fw_descriptors;

/* RAM copy of the device descriptor: idProduct comes from the EEPROM. */
extern __xdata uint8_t fw_device_copy[sizeof(struct usb_device_descriptor)];

/* Copies the built-in device descriptor into the RAM copy, except idProduct,
 * which keeps what RAM holds until the EEPROM has been read. */
void fw_build_device_copy(void);

#endif /* FW_DESCRIPTORS_H */
