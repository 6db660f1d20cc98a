#include "link/machine.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace remote {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kUuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char kUuidHex[] = "00112233445566778899aabbccddeeff";

// One SMBIOS structure: type, formatted area of `formatted` bytes (the
// header included), then its strings and the closing double zero.
Bytes structure(uint8_t type, size_t formatted, const std::vector<std::string>& strings = {},
                const uint8_t* uuid = nullptr) {
    Bytes out(formatted, 0);
    out[0] = type;
    out[1] = static_cast<uint8_t>(formatted);
    if (uuid != nullptr && formatted >= 24) std::copy(uuid, uuid + 16, out.begin() + 8);
    for (const std::string& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    if (strings.empty()) out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes table(const std::vector<Bytes>& structures) {
    Bytes out;
    for (const Bytes& s : structures) out.insert(out.end(), s.begin(), s.end());
    return out;
}

std::string walk(const Bytes& t) {
    std::string hex = "untouched";
    return smbios_board_uuid(t.data(), t.size(), hex) ? hex : "";
}

TEST(Smbios, FindsTheSystemUuidBehindOtherStructures) {
    const Bytes t = table({structure(0, 24, {"Vendor", "1.2.3"}), structure(3, 22, {"Case"}),
                           structure(1, 27, {"Maker", "Model"}, kUuid), structure(127, 4)});
    EXPECT_EQ(walk(t), kUuidHex);
}

TEST(Smbios, TablesWithoutAUsableUuid) {
    const uint8_t zeros[16] = {};
    uint8_t ones[16];
    std::fill(ones, ones + 16, 0xff);
    struct Case {
        const char* name;
        Bytes t;
    };
    // A string set without its closing double zero up to the end of the table.
    Bytes unended(24, 0);
    unended[1] = 24;
    for (char c : std::string("never ends")) unended.push_back(static_cast<uint8_t>(c));
    unended.push_back(0);
    unended.push_back('x');
    Bytes short_tail = table({structure(0, 24, {"Vendor"})});
    short_tail.push_back(1);  // fewer than 4 bytes follow the string set
    short_tail.push_back(27);
    const Case cases[] = {
        {"all zero", table({structure(1, 27, {}, zeros)})},
        {"all 0xff", table({structure(1, 27, {}, ones)})},
        {"formatted length 3", table({structure(0, 3), structure(1, 27, {}, kUuid)})},
        {"strings never end", unended},
        {"end marker first", table({structure(127, 4), structure(1, 27, {}, kUuid)})},
        {"type 1 too short, no other", table({structure(1, 24, {}, kUuid), structure(127, 4)})},
        {"formatted area past the end", Bytes{1, 27, 0, 0, 1, 2, 3, 4}},
        {"too few bytes after a structure", short_tail},
        {"empty", Bytes{}},
        {"three bytes", Bytes{1, 4, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(walk(c.t), "") << c.name;
}

TEST(Smbios, AShortTypeOneIsSkippedLikeAnyOther) {
    const Bytes t = table({structure(1, 24, {"old"}, kUuid), structure(1, 25, {}, kUuid)});
    EXPECT_EQ(walk(t), kUuidHex);
}

TEST(Smbios, RawTableWithHeader) {
    const Bytes body = table({structure(0, 24, {"Vendor"}), structure(1, 27, {}, kUuid)});
    Bytes raw{0, 3, 4, 0};
    const uint32_t length = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(length >> (8 * i)));
    raw.insert(raw.end(), body.begin(), body.end());
    std::string hex;
    ASSERT_TRUE(raw_smbios_board_uuid(raw.data(), raw.size(), hex));
    EXPECT_EQ(hex, kUuidHex);

    // The header's length cuts the table short of the type-1 structure.
    Bytes cut = raw;
    cut[4] = 30;
    cut[5] = cut[6] = cut[7] = 0;
    EXPECT_FALSE(raw_smbios_board_uuid(cut.data(), cut.size(), hex));
    // A length beyond the buffer is bounded by the buffer.
    Bytes big = raw;
    big[7] = 0x7f;
    EXPECT_TRUE(raw_smbios_board_uuid(big.data(), big.size(), hex));
    EXPECT_FALSE(raw_smbios_board_uuid(raw.data(), 7, hex));
}

TEST(MachineKey, HashOfTheMachineId) {
    EXPECT_EQ(hash_machine_guid(""), "");
    EXPECT_EQ(hash_machine_guid("1234567"), "");
    const std::string a = hash_machine_guid("3d1219c7c4c5404aaa1f6d2a48adfda4");
    const std::string b = hash_machine_guid("3d1219c7c4c5404aaa1f6d2a48adfda5");
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(hash_machine_guid("12345678").size(), 64u);
    // Fixed for good: the server knows a device by it.
    EXPECT_EQ(std::string(kMachinePrefix), "qev-connect machine\n");
}

class MachineFiles : public ::testing::Test {
protected:
    MachineSources sources() {
        MachineSources s;
        s.id_files = {dir_.file("machine-id"), dir_.file("dbus-machine-id")};
        s.smbios_table = dir_.file("DMI");
        return s;
    }
    void write(const std::string& name, const Bytes& bytes) {
        test::write_file(dir_.file(name), std::string(bytes.begin(), bytes.end()));
    }
    test::TempDir dir_;
};

TEST_F(MachineFiles, MachineIdWithAndWithoutBoard) {
    test::write_file(dir_.file("machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_EQ(machine_string(sources()), "3d1219c7c4c5404aaa1f6d2a48adfda4");

    write("DMI", table({structure(0, 24, {"Vendor"}), structure(1, 27, {"Maker"}, kUuid), structure(127, 4)}));
    EXPECT_EQ(machine_string(sources()), std::string("3d1219c7c4c5404aaa1f6d2a48adfda4\nboard ") + kUuidHex);
    EXPECT_EQ(machine_key(sources()), hash_machine_guid("3d1219c7c4c5404aaa1f6d2a48adfda4"));

    // The key does not depend on the firmware.
    const uint8_t zeros[16] = {};
    write("DMI", table({structure(1, 27, {}, zeros)}));
    EXPECT_EQ(machine_string(sources()), "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(machine_key(sources()), hash_machine_guid("3d1219c7c4c5404aaa1f6d2a48adfda4"));
}

TEST_F(MachineFiles, FallsBackToTheSecondIdFile) {
    test::write_file(dir_.file("machine-id"), "");
    test::write_file(dir_.file("dbus-machine-id"), "abcdef0123456789\r\n");
    EXPECT_EQ(read_machine_guid(sources()), "abcdef0123456789");
    EXPECT_EQ(machine_string(sources()), "abcdef0123456789");
}

TEST_F(MachineFiles, ShortOrMissingIdGivesNothing) {
    write("DMI", table({structure(1, 27, {}, kUuid)}));
    EXPECT_EQ(machine_string(sources()), "");
    EXPECT_EQ(machine_key(sources()), "");
    test::write_file(dir_.file("machine-id"), "1234567\n");
    EXPECT_EQ(machine_string(sources()), "");
    EXPECT_EQ(machine_key(sources()), "");
}

TEST_F(MachineFiles, LongIdIsCutAnd7Bit) {
    test::write_file(dir_.file("machine-id"), std::string(300, 'a') + "\n");
    EXPECT_EQ(read_machine_guid(sources()), std::string(127, 'a'));
    test::write_file(dir_.file("machine-id"), "abcdefgh\xc1xyz");
    EXPECT_EQ(read_machine_guid(sources()), "abcdefghAxyz");
}

TEST_F(MachineFiles, OversizedFirmwareTableIsIgnored) {
    test::write_file(dir_.file("machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    Bytes t = table({structure(1, 27, {}, kUuid)});
    t.resize(1048577, 0);
    write("DMI", t);
    EXPECT_EQ(machine_string(sources()), "3d1219c7c4c5404aaa1f6d2a48adfda4");
}

TEST(Machine, ThisComputer) {
    // Whatever this computer has: the key is a hash of the string's first line.
    const std::string text = machine_string();
    const std::string key = machine_key();
    if (text.empty()) {
        EXPECT_EQ(key, "");
    } else {
        EXPECT_EQ(key, hash_machine_guid(text.substr(0, text.find('\n'))));
    }
}

}  // namespace
}  // namespace remote
