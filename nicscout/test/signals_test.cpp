// The adapters' signals through a connection that refuses them: what was not
// sent is written to the journal, and not once per signal.

#include "adapter_properties.hpp"
#include "journal/journal.hpp"
#include "network_adapters.hpp"
#include "sdbus/bus.hpp"
#include "testkit/journal.hpp"
#include "testkit/main.hpp"
#include "testkit/sandbox.hpp"

#include <syslog.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace
{

constexpr const char* refusedLine = "Adapter signals not sent";

void writeInventory(int adapters, const std::string& link)
{
    std::ofstream out(nicscout::inventoryPath, std::ios::trunc);
    for (int d = 0; d < adapters; ++d)
    {
        out << "1\tenp\tm\tIntel\tEthernet\tX710\t3b\t" << d << "\t0\t" << link
            << "\tEnabled\tSlot1\tCPU0\n";
    }
}

bool isRefusedLine(const testkit::JournalEntry& e)
{
    auto it = e.find("MESSAGE");
    return it != e.end() && it->second.find(refusedLine) != std::string::npos;
}

} // namespace

TEST(AdapterSignals, RefusedOnesAreWrittenToTheJournalOnce)
{
    if (!testkit::sandboxed() || !testkit::journalSandboxed())
    {
        GTEST_SKIP() << "no journal sandbox: " << testkit::sandboxRefusal();
    }
    testkit::JournalCapture journal;
    sdbus::Bus bus = sdbus::Bus::newSystem();
    nicscout::NetworkAdapters adapters(bus);
    writeInventory(3, "Up");
    ASSERT_TRUE(adapters.updateNetworkAdapters());

    // A connection closed under the daemon refuses every signal: the
    // changed links, and the new adapters' announcements. Two passes.
    sd_bus_close(bus.get());
    writeInventory(5, "Down");
    EXPECT_TRUE(adapters.updateNetworkAdapters());
    writeInventory(6, "Up");
    EXPECT_TRUE(adapters.updateNetworkAdapters());
    // The values are stored all the same.
    const auto& devices = adapters.adapters().at(0x3b);
    ASSERT_EQ(devices.size(), 6U);
    const auto& first = *devices.at(0);
    EXPECT_EQ(first.value(first.properties().find("LinkStatus0")), "Up");

    // Entries come in the order sent: once this one is here, all are.
    journal::log(LOG_INFO, "end of the passes");
    ASSERT_TRUE(journal.waitFor([](const testkit::JournalEntry& e) {
        auto it = e.find("MESSAGE");
        return it != e.end() && it->second == "end of the passes";
    }));
    std::size_t lines = 0;
    for (const auto& e : journal.entries())
    {
        if (isRefusedLine(e))
        {
            ++lines;
            EXPECT_THAT(e.at("MESSAGE"), HasSubstr("refused by sd-bus"));
            EXPECT_EQ(e.at("PRIORITY"), "3");
        }
    }
    EXPECT_EQ(lines, 1U);
}

int main(int argc, char** argv)
{
    return testkit::runTests(argc, argv,
                             {.overlays = {"/var"},
                              .mkdirs = {"/var/lib/smbios"},
                              .ipc = false,
                              .journal = true});
}
