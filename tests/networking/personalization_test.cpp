// Player looks: what the host accepts, and how a client reads its own.
#include "networking/personalization.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/image_files.hpp"

namespace kest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A PNG whose header claims `w` x `h` but carries no pixel data worth the name.
Bytes png_header_claiming(std::uint32_t w, std::uint32_t h) {
    // Starts from a valid 8x8 PNG, so only the claimed size makes it wrong.
    Bytes png = test::png_bytes(8, 8);
    // Width and height follow the signature (8), the IHDR length (4) and type (4); the CRC is not
    // checked by every decoder, but the claim must be refused before any decoding either way.
    for (int i = 0; i < 4; ++i) {
        // Writes each value big-endian, most significant byte first: with i = 0 the shift is 24.
        // For 60000 the four bytes written are 00 00 EA 60.
        png[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    return png;
}

// Each row builds a look from its name and pictures and compares is_validate's verdict. The rows
// pin the accepted sizes 8x8 and 64x64, several formats, and the name and file limits both at and
// just past them.
TEST(Personalization, ValidationTable) {
    const Bytes pfp = test::png_bytes(8, 8);
    const Bytes skin = test::png_bytes(64, 64);
    Bytes padded = pfp;
    padded.resize(PersonalizationMessage::kMaxPictureBytes + 1, 0);  // decodable, but over the limit
    Bytes cut = skin;
    // Half a skin keeps its header and loses data, so a check of the header alone would let it
    // through.
    cut.resize(cut.size() / 2);
    struct Row {
        const char* what;
        std::string name;
        Bytes pfp, skin;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"8x8 and 64x64", "Ann", pfp, skin, true},
        {"JPEG under a PNG name", "Ann", test::jpeg_bytes(8, 8), test::jpeg_bytes(64, 64), true},
        {"QOI", "Ann", test::qoi_bytes(8, 8), test::qoi_bytes(64, 64), true},
        {"empty name", "", pfp, skin, true},
        {"16x16 profile picture", "Ann", test::png_bytes(16, 16), skin, false},
        {"profile picture and skin swapped", "Ann", skin, pfp, false},
        {"64x32 skin", "Ann", pfp, test::png_bytes(64, 32), false},
        {"skin cut in half", "Ann", pfp, cut, false},
        {"no profile picture", "Ann", {}, skin, false},
        {"garbage", "Ann", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, skin, false},
        {"a file over the size limit", "Ann", padded, skin, false},
        {"a header claiming 60000 x 60000", "Ann", pfp, png_header_claiming(60000, 60000), false},
        {"a name over its limit", std::string(PersonalizationMessage::kMaxNameBytes + 1, 'n'), pfp, skin, false},
        {"a name at its limit", std::string(PersonalizationMessage::kMaxNameBytes, 'n'), pfp, skin, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PersonalizationMessage::is_validate(PersonalizationMessage{row.name, row.pfp, row.skin}), row.valid);
    }
}

class UserLoad : public ::testing::Test {
protected:
    // Writes the default pictures where user_load looks for them under the given folder; each test
    // starts from this state and removes or adds files from there.
    void SetUp() override {
        fs::create_directories(dir.path / "mods/kestrunia/assets/customization");
        write("mods/kestrunia/assets/customization/DefaultPlayerPFP.png", default_pfp);
        write("mods/kestrunia/assets/customization/DefaultPlayerSkin.png", default_skin);
    }
    // Creates the parent folders first, so a test can write into a customization folder that does
    // not exist yet.
    void write(const std::string& relative, const Bytes& bytes) {
        fs::create_directories((dir.path / relative).parent_path());
        std::ofstream(dir.path / relative, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The look and what was printed.
    std::pair<std::variant<PersonalizationMessage, std::string>, std::string> load() {
        ::testing::internal::CaptureStdout();
        // Stdout is captured around user_load alone, so the printed text is exactly what loading
        // wrote.
        auto r = PersonalizationMessage::user_load("Persona", dir.path);
        return {std::move(r), ::testing::internal::GetCapturedStdout()};
    }

    test::TempDir dir;
    const Bytes default_pfp = test::png_bytes(8, 8);
    const Bytes default_skin = test::png_bytes(64, 64);
};

// Without a customization folder the defaults are used and nothing is printed. An own picture then
// replaces only its own slot, leaving the default skin.
TEST_F(UserLoad, DefaultsWithoutACustomizationFolderOwnPicturesWhenPresent) {
    auto [look, printed] = load();
    ASSERT_TRUE(std::holds_alternative<PersonalizationMessage>(look));
    const auto& defaults = std::get<PersonalizationMessage>(look);
    EXPECT_EQ(defaults, (PersonalizationMessage{"Persona", default_pfp, default_skin}));
    EXPECT_TRUE(PersonalizationMessage::is_validate(defaults));
    EXPECT_EQ(printed, "");

    // Own pictures are sent as they are, even ones the host will refuse.
    const Bytes own = test::png_bytes(16, 16);
    // The table above refuses a 16x16 profile picture, yet user_load sends it unchanged.
    write("customization/PlayerPFP.png", own);
    auto [mine, quiet] = load();
    EXPECT_EQ(std::get<PersonalizationMessage>(mine).pfp, own);
    EXPECT_EQ(std::get<PersonalizationMessage>(mine).skin, default_skin);
}

TEST_F(UserLoad, AnUnreadableOwnPictureFallsBackToTheDefault) {
    // A folder at the skin's path exists but cannot be read as a file.
    fs::create_directories(dir.path / "customization/PlayerSkin.png");  // there, but no file to read
    // Over kMaxPictureBytes, so this picture is refused and the default is used; both refusals
    // print the same "exists but couldn't be read?" line.
    Bytes huge(PersonalizationMessage::kMaxPictureBytes + 1, 7);
    write("customization/PlayerPFP.png", huge);
    auto [look, printed] = load();
    ASSERT_TRUE(std::holds_alternative<PersonalizationMessage>(look));
    EXPECT_EQ(std::get<PersonalizationMessage>(look), (PersonalizationMessage{"Persona", default_pfp, default_skin}));
    EXPECT_NE(printed.find("File './customization/PlayerPFP.png' exists but couldn't be read?"), std::string::npos);
    EXPECT_NE(printed.find("File './customization/PlayerSkin.png' exists but couldn't be read?"), std::string::npos);
}

TEST_F(UserLoad, AMissingDefaultIsABrokenInstallation) {
    // Without a default to fall back on, user_load returns an error string instead of a look.
    fs::remove(dir.path / "mods/kestrunia/assets/customization/DefaultPlayerSkin.png");
    auto [look, printed] = load();
    ASSERT_TRUE(std::holds_alternative<std::string>(look));
    EXPECT_TRUE(std::get<std::string>(look).starts_with(
        "File './mods/kestrunia/assets/customization/DefaultPlayerSkin.png' couldn't be read? "))
        << std::get<std::string>(look);
}

}  // namespace
}  // namespace kest
