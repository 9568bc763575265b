// Configuration records the tests share.
#pragma once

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

}  // namespace vendlink::test
