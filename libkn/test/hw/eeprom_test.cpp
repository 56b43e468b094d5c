// Serial EEPROMs through SMBus transfers on the fake buses.
#include "libkn/eeprom.h"

#include "fake_i2c.hpp"

#include <gtest/gtest.h>

namespace
{

using kntest::FakeI2c;
using kntest::I2cMessage;
using Bytes = std::vector<uint8_t>;

// Matches the "/dev/i2c-4" device that the tests open.
constexpr int bus = 4;
constexpr uint8_t wide = 0x50;   // 16-bit word addresses
constexpr uint8_t narrow = 0x51; // 8-bit word addresses

// Attaches both fake chips to bus 4 before each test. The chips are held as shared pointers, so
// tests can set and read their memory directly.
class Eeprom : public kntest::FakeBusTest<bus>
{
  protected:
    void SetUp() override
    {
        FakeBusTest::SetUp();
        world.attach(bus, wide, wideChip);
        world.attach(bus, narrow, narrowChip);
    }

    std::shared_ptr<kntest::FakeEeprom> wideChip =
        std::make_shared<kntest::FakeEeprom>(2, 8192);
    std::shared_ptr<kntest::FakeEeprom> narrowChip =
        std::make_shared<kntest::FakeEeprom>(1, 256);
    const char* device = "/dev/i2c-4";
};

TEST_F(Eeprom, SixteenBitWordAddresses)
{
    eeprom_handle handle;
    // eeprom_open copies the device pointer itself, the address and the type into the handle; the
    // dev check compares pointers.
    ASSERT_EQ(eeprom_open(device, wide, KN_EEPROM_TYPE_16BIT_ADDR, &handle), 0);
    EXPECT_EQ(handle.dev, device);
    EXPECT_EQ(handle.addr, wide);
    EXPECT_EQ(handle.type, KN_EEPROM_TYPE_16BIT_ADDR);

    // A write sends the word address high byte first and then the data, {0x12, 0x34, 0x56}. A read
    // sends the address alone, then receives one byte.
    EXPECT_EQ(eeprom_write_byte(&handle, 0x1234, 0x56), 0);
    EXPECT_EQ(wideChip->memory[0x1234], 0x56);
    EXPECT_EQ(eeprom_read_byte(&handle, 0x1234), 0x56);
    // The next byte, read from where the chip's address now stands.
    wideChip->memory[0x1235] = 0x9A;
    // No address is sent: the chip's own pointer moved to 0x1235 after the read at 0x1234.
    EXPECT_EQ(eeprom_read_current_byte(&handle), 0x9A);

    EXPECT_EQ(world.messages(),
              (std::vector<I2cMessage>{
                  sent(wide, {0x12, 0x34, 0x56}), sent(wide, {0x12, 0x34}),
                  received(wide, {0x56}), received(wide, {0x9A})}));
    // Each address or data write pauses afterwards.
    EXPECT_EQ(world.pauses(),
              (std::vector<uint64_t>{KN_EEPROM_WRITE_PAUSE_US,
                                     KN_EEPROM_WRITE_PAUSE_US}));
    // Closing resets fd to -1, dev to null and type to 0.
    EXPECT_EQ(eeprom_close(&handle), 0);
    EXPECT_EQ(handle.fd, -1);
    EXPECT_EQ(handle.dev, nullptr);
    EXPECT_EQ(handle.type, 0);
}

// One-byte word addresses end at 0xFF: a larger address reaches no byte
// of the chip (it would wrap onto byte 0) and nothing is sent.
TEST_F(Eeprom, EightBitWordAddressesEndAtTheChip)
{
    eeprom_handle handle;
    ASSERT_EQ(eeprom_open(device, narrow, KN_EEPROM_TYPE_8BIT_ADDR, &handle),
              0);
    // With one-byte addresses the write is {0xFF, 0x56}, and the read sends only {0xFF}.
    EXPECT_EQ(eeprom_write_byte(&handle, 0xFF, 0x56), 0);
    EXPECT_EQ(eeprom_read_byte(&handle, 0xFF), 0x56);
    EXPECT_EQ(world.messages(),
              (std::vector<I2cMessage>{sent(narrow, {0xFF, 0x56}),
                                       sent(narrow, {0xFF}),
                                       received(narrow, {0x56})}));

    // Byte 0 is set first, so a write that wrapped onto it would show in the comparison with the
    // snapshot.
    narrowChip->memory[0] = 0x11;
    const std::vector<uint8_t> before = narrowChip->memory;
    const size_t messages = world.messages().size();
    // 0x100 is the first address that needs more than one byte; every one of these returns -1
    // before any transfer.
    for (uint16_t address : {0x100, 0x1234, 0xFFFF})
    {
        EXPECT_EQ(eeprom_write_byte(&handle, address, 0x77), -1) << address;
        EXPECT_EQ(eeprom_read_byte(&handle, address), -1) << address;
    }
    EXPECT_EQ(narrowChip->memory, before);
    EXPECT_EQ(world.messages().size(), messages);
    eeprom_close(&handle);
}

TEST_F(Eeprom, UnknownTypesAndFailedTransfers)
{
    eeprom_handle handle;
    // Open accepts type 3, but read and write reject it with a stderr line each and send nothing.
    ASSERT_EQ(eeprom_open(device, wide, 3, &handle), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(eeprom_read_byte(&handle, 1), -1);
    EXPECT_EQ(eeprom_write_byte(&handle, 1, 2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR: unknown eeprom type\nERR: unknown eeprom type\n");
    EXPECT_TRUE(world.messages().empty());
    eeprom_close(&handle);

    // A chip that does not answer: the error comes back, reported under
    // the step's name, and the pause is kept.
    ASSERT_EQ(eeprom_open(device, 0x57, KN_EEPROM_TYPE_16BIT_ADDR, &handle), 0);
    testing::internal::CaptureStderr();
    EXPECT_LT(eeprom_write_byte(&handle, 0x10, 1), 0);
    EXPECT_LT(eeprom_read_byte(&handle, 0x10), 0);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Error i2c_write_3b: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("Error i2c_write_2b: "), std::string::npos) << errors;
    EXPECT_EQ(world.pauses().size(), 2u);
    eeprom_close(&handle);
}

TEST_F(Eeprom, FailedOpensLeaveNothingOpen)
{
    eeprom_handle handle;
    // An open on a missing bus returns -1 and leaves fd at -1; closing that handle succeeds and
    // does nothing.
    EXPECT_EQ(eeprom_open("/dev/i2c-9", wide, 2, &handle), -1);
    EXPECT_EQ(handle.fd, -1);
    EXPECT_EQ(eeprom_close(&handle), 0); // closes nothing

    // A busy address gives a negative result; a null device, a null handle or closing a null
    // handle gives -1.
    world.setBusy(bus, wide);
    EXPECT_LT(eeprom_open(device, wide, 2, &handle), 0);
    EXPECT_EQ(handle.fd, -1);
    EXPECT_EQ(eeprom_open(nullptr, narrow, 2, &handle), -1);
    EXPECT_EQ(eeprom_open(device, narrow, 2, nullptr), -1);
    EXPECT_EQ(eeprom_close(nullptr), -1);
}

// An adapter without word transfers: the open fails, the program goes on.
TEST_F(Eeprom, AnAdapterWithoutTheTransfersIsRefused)
{
    // Bus 5 lacks one function bit that bus 4 has; the open prints the message below and returns
    // -1, and the test process keeps running.
    world.addBus(5, FakeI2c::defaultFunctions & ~0x00400000UL);
    eeprom_handle handle;
    testing::internal::CaptureStderr();
    EXPECT_EQ(eeprom_open("/dev/i2c-5", wide, 2, &handle), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nError: I2C_FUNC_SMBUS_WRITE_WORD_DATA function is "
              "required.\n\n");
    EXPECT_EQ(handle.fd, -1);
}

} // namespace
