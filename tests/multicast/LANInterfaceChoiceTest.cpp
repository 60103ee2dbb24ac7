// The multicast interface choice (ranking over candidate records, facts read from a fake sysfs
// and routing table) and the group setting. No sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <memory>

#include "control/PreferenceKeys.h"
#include "control/PreferenceValue.h"
#include "multicast/LANInterfaceFacts.h"
#include "multicast/MulticastTransport.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/TempDir.h"

namespace {

using orvessa::LANInterfaceCandidate;
using orvessa::LANInterfaceFacts;
using orvessa::MulticastTransport;

// inet_addr yields the address in network byte order, the same form the candidates and the listing
// carry.
std::uint32_t ip(const char* text) { return ::inet_addr(text); }

// 0 prints as "none" to match the expected text in the ranking cases.
std::string text(std::uint32_t addr) {
  in_addr address{};
  address.s_addr = addr;
  return addr == 0 ? "none" : ::inet_ntoa(address);
}

struct RankingCase {
  const char* name;
  std::vector<LANInterfaceCandidate> candidates;
  const char* expected;  // "none" for 0
};

// Fields: name, address, wired, primary, link active.
const RankingCase rankingCases[] = {
    {"wired wins over primary Wi-Fi",
     {{"wlp2s0", ip("10.0.0.7"), false, true, true}, {"enp3s0", ip("10.0.0.8"), true, false, true}},
     "10.0.0.8"},
    {"only Wi-Fi", {{"wlan0", ip("192.168.1.20"), false, false, true}}, "192.168.1.20"},
    {"only link-local", {{"enp3s0", ip("169.254.10.2"), true, true, true}}, "none"},
    {"no candidates", {}, "none"},
    {"link-local skipped for the next",
     {{"enp3s0", ip("169.254.10.2"), true, true, true}, {"wlan0", ip("10.1.1.1"), false, false, true}},
     "10.1.1.1"},
    {"0.0.0.0 and broadcast skipped",
     {{"eth0", ip("0.0.0.0"), true, true, true},
      {"eth1", ip("255.255.255.255"), true, true, true},
      {"wlan0", ip("10.1.1.2"), false, false, true}},
     "10.1.1.2"},
    {"wired without carrier loses to active primary Wi-Fi",
     {{"enp3s0", ip("10.0.0.8"), true, false, false}, {"wlp2s0", ip("10.0.0.7"), false, true, true}},
     "10.0.0.7"},
    {"wired and primary beats plain wired",
     {{"eth0", ip("10.0.0.1"), true, false, true}, {"eth1", ip("10.0.0.2"), true, true, true}},
     "10.0.0.2"},
    {"the first listed interface keeps its place behind its link-local address",
     {{"wlan0", ip("169.254.1.1"), false, false, true},
      {"wlan1", ip("10.0.0.2"), false, false, true},
      {"wlan0", ip("10.0.0.3"), false, false, true}},
     "10.0.0.3"},
    {"inactive first interface gives way to an active one",
     {{"wlan0", ip("10.0.0.1"), false, false, false}, {"wlan1", ip("10.0.0.2"), false, false, true}},
     "10.0.0.2"},
    {"nothing active: wired first",
     {{"wlan0", ip("10.0.0.1"), false, true, false}, {"eth0", ip("10.0.0.2"), true, false, false}},
     "10.0.0.2"},
    {"nothing active, nothing wired: primary",
     {{"wlan0", ip("10.0.0.1"), false, false, false}, {"wlan1", ip("10.0.0.2"), false, true, false}},
     "10.0.0.2"},
    {"nothing active, wired or primary: first listed",
     {{"wlan0", ip("10.0.0.1"), false, false, false}, {"wlan1", ip("10.0.0.2"), false, false, false}},
     "10.0.0.1"},
};

TEST(LANInterfaceRankingTest, ChoosesByTheNineRules) {
  for (const auto& c : rankingCases) {
    EXPECT_EQ(text(MulticastTransport::selectBestLANInterfaceAddr(c.candidates)), c.expected)
        << c.name;
  }
}

// A small sysfs and routing table: a wired port, a Wi-Fi card without carrier that holds the
// default route, a second wired port whose carrier cannot be read, and the interfaces that never
// take part (a bridge, a tunnel, loopback).
class LANInterfaceFactsTest : public ::testing::Test {
 protected:
  // Only enp3s0, wlp2s0 and eth1 get a device folder, and wlp2s0 also has a wireless folder. Of
  // the up default routes, wlp2s0 has metric 600 and eth1 has 700. The metric-0 eth1 route has
  // flags 0002, so it is not counted.
  void SetUp() override {
    device("enp3s0", 1, "1");
    device("wlp2s0", 1, "0");
    std::filesystem::create_directories(net() / "wlp2s0" / "wireless");
    device("eth1", 1, nullptr);
    std::filesystem::create_directories(net() / "docker0" / "bridge");
    write(net() / "docker0" / "type", "1");
    write(net() / "tun0" / "type", "65534");
    write(net() / "lo" / "type", "772");
    routes(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "enp3s0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth1\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // default, not up
        "eth1\t00000000\t0101A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n"
        "wlp2s0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  }

  std::filesystem::path net() const { return root_ / "sys" / "class" / "net"; }
  // Both roots point inside the temporary folder, so the host's own sysfs and routing table are
  // never read.
  LANInterfaceFacts::Roots roots() const { return {root_ / "sys", root_ / "proc"}; }

  static void write(const std::filesystem::path& file, const char* contents) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << contents;
  }
  // The carrier file is written only when a value is given, so eth1 has none.
  void device(const char* name, int type, const char* carrier) {
    std::filesystem::create_directories(net() / name / "device");
    write(net() / name / "type", std::to_string(type).c_str());
    if (carrier != nullptr) write(net() / name / "carrier", carrier);
  }
  void routes(const char* table) { write(root_ / "proc" / "net" / "route", table); }

  orvessa::test::TempDir root_;
};

constexpr unsigned upRunning = IFF_UP | IFF_RUNNING | IFF_MULTICAST;

TEST_F(LANInterfaceFactsTest, GathersPhysicalInterfacesWithTheirFacts) {
  const std::vector<LANInterfaceFacts::InterfaceAddress> listing = {
      {"lo", upRunning | IFF_LOOPBACK, ip("127.0.0.1")},
      {"docker0", upRunning, ip("172.17.0.1")},
      {"tun0", upRunning, ip("10.8.0.2")},
      {"wlp2s0", upRunning, ip("10.0.0.7")},
      {"enp3s0", upRunning, ip("192.168.0.5")},
      {"enp3s0:1", upRunning, ip("192.168.0.6")},
      {"enp3s0", upRunning, ip("169.254.3.3")},
      {"eth1", upRunning, ip("192.168.1.5")},
      {"eth1", IFF_UP | IFF_MULTICAST, ip("192.168.1.6")},     // not running
      {"eth1", IFF_UP | IFF_RUNNING, ip("192.168.1.7")},       // no multicast
      {"../../../etc", upRunning, ip("192.168.1.8")},
      {"gone0", upRunning, ip("192.168.1.9")},                  // no sysfs entry
  };
  // The listing stands in for the host's address list of name, flags and address. Loopback, the
  // bridge, the tunnel, the link-local address, entries lacking running or multicast, a path-like
  // name and a name with no sysfs entry all drop out.
  const auto candidates = LANInterfaceFacts::gatherCandidates(listing, roots());

  struct Expected {
    std::string name;
    std::string addr;
    bool wired, primary, active;
  };
  // Listing order is kept. enp3s0:1 has no sysfs entry of its own yet carries enp3s0's wired and
  // active facts.
  const std::vector<Expected> expected = {
      {"wlp2s0", "10.0.0.7", false, true, false},
      {"enp3s0", "192.168.0.5", true, false, true},
      {"enp3s0:1", "192.168.0.6", true, false, true},
      {"eth1", "192.168.1.5", true, false, true},  // carrier unreadable counts as active
  };
  ASSERT_EQ(candidates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(candidates[i].name, expected[i].name);
    EXPECT_EQ(text(candidates[i].addr), expected[i].addr);
    EXPECT_EQ(candidates[i].isWiredEthernet, expected[i].wired);
    EXPECT_EQ(candidates[i].isPrimary, expected[i].primary);
    EXPECT_EQ(candidates[i].linkActive, expected[i].active);
  }
  // Wi-Fi holds the default route, yet the wired port with carrier is the one used.
  EXPECT_EQ(text(MulticastTransport::selectBestLANInterfaceAddr(candidates)), "192.168.0.5");
}

TEST_F(LANInterfaceFactsTest, PrimaryIsTheDefaultRouteWithTheLowestMetric) {
  // wlp2s0 wins with metric 600 over eth1's 700.
  EXPECT_EQ(LANInterfaceFacts::primaryInterfaceName(root_ / "proc"), "wlp2s0");
  // A table with no default route gives no primary, and so does a missing proc folder.
  routes("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "enp3s0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n");
  EXPECT_EQ(LANInterfaceFacts::primaryInterfaceName(root_ / "proc"), std::nullopt);
  EXPECT_EQ(LANInterfaceFacts::primaryInterfaceName(root_ / "missing"), std::nullopt);
}

TEST(MulticastGroupSettingTest, TrimmedDottedAddressOrTheDefault) {
  struct Case {
    std::optional<orvessa::PreferenceValue> stored;
    const char* expected;
  };
  using orvessa::PreferenceValue;
  // Surrounding whitespace is trimmed, and anything unparsable, the broadcast address, trailing
  // text, or a value that is not text falls back to 239.255.42.99. In the short form, the last
  // part fills the remaining 16 bits, so "239.1.2" becomes 239.1.0.2.
  const Case cases[] = {
      {PreferenceValue::text(" \t239.1.2.3 \n"), "239.1.2.3"},
      {PreferenceValue::text("239.1.2.3"), "239.1.2.3"},
      {PreferenceValue::text("10.0.0.1"), "10.0.0.1"},  // the range is not checked
      {PreferenceValue::text("abc"), "239.255.42.99"},
      {PreferenceValue::text(""), "239.255.42.99"},
      {PreferenceValue::text(" \n "), "239.255.42.99"},
      {PreferenceValue::text("255.255.255.255"), "239.255.42.99"},
      // A short form means what the window (and every system tool) reads it as.
      {PreferenceValue::text("239.1.2"), "239.1.0.2"},
      {PreferenceValue::text("239.1.2.3 x"), "239.255.42.99"},
      {PreferenceValue::flag(true), "239.255.42.99"},
      {std::nullopt, "239.255.42.99"},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<orvessa::test::MemoryPreferenceStore>();
    if (c.stored) store->write(orvessa::PreferenceKeys::multicastGroup, *c.stored);
    orvessa::ManualScheduler scheduler;
    const auto transport = MulticastTransport::create(store, scheduler);
    EXPECT_EQ(transport->group(), c.expected)
        << (c.stored && c.stored->asText() ? *c.stored->asText() : "(no text)");
  }
  // The static form reads from no store and gives the default.
  EXPECT_EQ(MulticastTransport::group(nullptr), "239.255.42.99");
}

TEST(MulticastTransportLifecycleTest, StopBeforeAnyStartIsHarmlessAndRepeatable) {
  orvessa::ManualScheduler scheduler;
  auto transport = MulticastTransport::create(nullptr, scheduler);
  std::vector<std::thread> stoppers;
  // Four threads call stop twice each at the same time, all before any start.
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      transport->stop();
      transport->stop();
    });
  }
  for (auto& stopper : stoppers) stopper.join();
  // Without a sender nothing is queued at all.
  transport->send(orvessa::Bytes{'F', 'Z', 'H', 'V', 1});
  EXPECT_EQ(transport->pendingSendCount(), 0);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
  EXPECT_FALSE(transport->isReceiverRunning());
  transport.reset();  // the destructor stops once more
  // runUntilIdle returns 0: neither the stops nor the destructor scheduled any work.
  EXPECT_EQ(scheduler.runUntilIdle(), 0u);
}

}  // namespace
