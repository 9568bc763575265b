// Configuration records the tests share.
#pragma once

#include <cstring>

#include "vendlink.h"

namespace vendlink::test {

// The record the coin panel passes to MasterAcceptorCreate: a level-2
// euro changer with two decimals and four coins, 0.10 to 1.00.
inline MASTER_ACCEPTOR_CONFIG panel_record(uint32_t index = 0) {
    MASTER_ACCEPTOR_CONFIG c{};
    c.nDevice = index;
    c.nFeatureLevel = 2;
    c.nCurrencyCode = 0x1978;
    c.nScalingFactor = 1;
    c.nDecimalPlaces = 2;
    c.nCoinRouting = 0x000F;
    c.abCoinCredit[0] = 10;
    c.abCoinCredit[1] = 20;
    c.abCoinCredit[2] = 50;
    c.abCoinCredit[3] = 100;
    return c;
}

// The cashless device record the emulation tests use: a euro reader at
// `level`, scale 5, two decimals, 10 s response time, options 0x09.
inline MASTER_CONFIG cashless_record(uint32_t level = 3, uint32_t window = 0) {
    MASTER_CONFIG c{};
    c.hWnd = window;
    c.nFeatureLevel = level;
    c.wCountryCode = 0x1978;
    c.nScaleFactor = 5;
    c.nDecimalPlaces = 2;
    c.nMaxResponseTime = 10;
    c.nMiscOptions = 0x09;
    std::memcpy(c.szManufacturer, "QFM", 4);
    std::memcpy(c.szSerialNumber, "000000000042", 13);
    std::memcpy(c.szModelNumber, "PC READER   ", 13);
    c.wSoftwareVersion = 0x0132;
    return c;
}

}  // namespace vendlink::test
