#include <gtest/gtest.h>

#include <algorithm>

#include "device/module_resource.h"

using namespace vendlink;

TEST(ModuleResource, LibraryCarriesTheFirmwareImage) {
    auto image = find_module_resource(kFirmwareResourceType, kFirmwareResourceId);
    ASSERT_EQ(image.size(), kFirmwareImageSize);
    // The program starts with the reset vector's long jump; everything from
    // the endpoint buffers' alias on is fill.
    EXPECT_EQ(image[0], 0x02);
    EXPECT_TRUE(std::all_of(image.begin() + 0x1B40, image.end(), [](uint8_t b) { return b == 0xAA; }));
    EXPECT_FALSE(std::all_of(image.begin(), image.begin() + 0x100, [](uint8_t b) { return b == 0xAA; }));
}

TEST(ModuleResource, UnknownResourcesAreEmpty) {
    EXPECT_TRUE(find_module_resource("FILES", 2004).empty());
    EXPECT_TRUE(find_module_resource("OTHER", kFirmwareResourceId).empty());
    EXPECT_TRUE(find_module_resource(nullptr, kFirmwareResourceId).empty());
}
