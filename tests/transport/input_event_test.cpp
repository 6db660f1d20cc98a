/*
 * Pins down the byte format of input events and cursor images, and how cursor scaling behaves.
 * Each event is built with an input_* helper or by hand. It is encoded and compared with a fixed
 * byte vector, then decoded back and compared again. Decoding is also fed short, unknown and
 * oversized payloads to show which fields it still fills in when it returns false. Cursor images
 * from pattern_cursor are checked against the 9-byte header and the hidden form, run through
 * scale_cursor with many factors and broken images, and then sent over the wire again.
 */
#include "transport/input_event.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace remote {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the event even when decoding fails, so callers can check the fields a failed decode
// still set. A mismatch with expect_ok is recorded, but the test goes on.
InputEvent decoded(const Bytes& payload, bool expect_ok) {
    InputEvent e;
    EXPECT_EQ(decode_input_event(payload, e), expect_ok);
    return e;
}

// Numbers after the kind byte are 16-bit little-endian. For example x=100 is 0x64 0x00, y=200 is
// 0xC8 0x00 and wheel dx -1 is 0xFF 0xFF. Text has a two-byte length before its UTF-8 bytes: 3 for
// "hé", because é takes two bytes.
TEST(InputEvent, EncodingOfEachKind) {
    const struct {
        InputEvent event;
        Bytes wire;
    } cases[] = {
        {input_move(100, 200), {0x01, 0x64, 0x00, 0xC8, 0x00}},
        {input_button(3, true), {0x02, 0x03, 0x01}},
        {input_wheel(-1, 120), {0x03, 0xFF, 0xFF, 0x78, 0x00}},
        {input_key(0x04E0, false), {0x04, 0xE0, 0x04, 0x00}},
        {input_release_keys(), {0x05}},
        {input_text("hé"), {0x06, 0x03, 0x00, 'h', 0xC3, 0xA9}},
    };
    for (const auto& c : cases) {
        // The kind goes into each failure message so that a mismatch shows which case broke.
        EXPECT_EQ(encode_input_event(c.event), c.wire) << int(c.event.kind);
        InputEvent back;
        EXPECT_TRUE(decode_input_event(c.wire, back)) << int(c.event.kind);
        EXPECT_EQ(back, c.event) << int(c.event.kind);
    }
}

// An unknown kind encodes as its kind byte alone. The x set below is dropped.
TEST(InputEvent, UnknownKindIsTheKindByteAlone) {
    InputEvent e;
    e.kind = static_cast<InputKind>(9);
    e.x = 5;
    EXPECT_EQ(encode_input_event(e), Bytes{9});
}

TEST(InputEvent, ShortAndInvalidPayloads) {
    // MouseMove with y missing: x is set, the event is not valid.
    InputEvent e = decoded({0x01, 0x64, 0x00, 0xC8}, false);
    EXPECT_EQ(e.kind, InputKind::MouseMove);
    EXPECT_EQ(e.x, 100);
    EXPECT_EQ(e.y, 0);

    // With only one byte of x present, x stays 0, so a field is set only when all of its bytes are
    // there.
    e = decoded({0x01, 0x64}, false);
    EXPECT_EQ(e.x, 0);

    // Buttons 0 and 6 are refused while 3 and 5 decode, yet the refused number is still stored in
    // button.
    e = decoded({0x02, 0x06, 0x01}, false);  // button 6 does not exist
    EXPECT_EQ(e.button, 6);
    e = decoded({0x02, 0x00, 0x01}, false);
    e = decoded({0x02, 0x05, 0x02}, true);  // any non-zero byte is down
    EXPECT_EQ(e.button, 5);
    EXPECT_TRUE(e.down);
    // The down byte is missing: button is read, down stays false and the decode fails.
    e = decoded({0x02, 0x01}, false);
    EXPECT_EQ(e.button, 1);
    EXPECT_FALSE(e.down);

    // 0x00 0x80 read little-endian is 0x8000, taken as signed -32768. The event is still invalid
    // because dy is missing.
    e = decoded({0x03, 0x00, 0x80}, false);
    EXPECT_EQ(e.wheel_dx, -32768);
    e = decoded({0x04, 0x2C, 0x00}, false);
    EXPECT_EQ(e.key, 0x2C);
    // The down byte here is 0x07; like any non-zero value it means down.
    e = decoded({0x04, 0x2C, 0x00, 0x07, 0xEE}, true);  // trailing bytes are ignored
    EXPECT_TRUE(e.down);

    e = decoded({0x05}, true);
    EXPECT_EQ(e.kind, InputKind::ReleaseKeys);
    // ReleaseKeys carries no fields, so bytes after the kind byte do not make it invalid.
    e = decoded({0x05, 0x01, 0x02}, true);

    // Unknown kinds 7 and 0 are refused, but kind keeps the raw byte. An empty payload leaves kind
    // at 0.
    e = decoded({0x07, 0x01, 0x02, 0x03, 0x04}, false);
    EXPECT_EQ(static_cast<int>(e.kind), 7);
    e = decoded({0x00}, false);
    EXPECT_EQ(static_cast<int>(e.kind), 0);
    e = decoded({}, false);
    EXPECT_EQ(static_cast<int>(e.kind), 0);
}

TEST(InputEvent, DecodingResetsEveryField) {
    InputEvent e;
    e.kind = InputKind::Key;
    e.x = 1;
    e.y = 2;
    e.button = 3;
    e.down = true;
    e.wheel_dx = 4;
    e.wheel_dy = 5;
    e.key = 6;
    e.text = "left over";
    // Decoding into a used event clears every field, not only those of the new kind. The result
    // must equal a default event with just kind set.
    EXPECT_TRUE(decode_input_event(Bytes{0x05}, e));
    InputEvent want;
    want.kind = InputKind::ReleaseKeys;
    EXPECT_EQ(e, want);
}

TEST(InputEvent, TextLimits) {
    InputEvent e;
    e.kind = InputKind::Text;
    e.text = std::string(300, 'q');
    // Encoding caps text at 256 bytes: 300 'q' become a 3-byte header plus 256 bytes. The length
    // reads 0x00 0x01, which is 256 little-endian.
    const Bytes wire = encode_input_event(e);
    ASSERT_EQ(wire.size(), 3u + 256u);
    EXPECT_EQ(wire[1], 0x00);
    EXPECT_EQ(wire[2], 0x01);  // 256

    // A hand-made payload announcing and carrying 300 bytes: the text is kept
    // but the event is not valid.
    Bytes long_text = {0x06, 0x2C, 0x01};
    // The header 0x2C 0x01 announces 300 bytes. Decoding keeps all of them but reports the event
    // invalid, since 300 is more than the encoder ever sends.
    long_text.insert(long_text.end(), 300, 'z');
    InputEvent d = decoded(long_text, false);
    EXPECT_EQ(d.text, std::string(300, 'z'));

    // Fewer bytes than announced: no text.
    d = decoded({0x06, 0x05, 0x00, 'a', 'b'}, false);
    EXPECT_EQ(d.text, "");
    // Even the length field is cut short here, so decoding fails before any text.
    d = decoded({0x06, 0x00}, false);
    // An empty text is a valid event.
    d = decoded({0x06, 0x00, 0x00}, true);
    EXPECT_EQ(d.text, "");
}

TEST(InputEvent, TextIsCutAtACharacterBoundary) {
    // 254 ASCII bytes and a 3-byte character: only 254 bytes travel, never a
    // lone piece of the character.
    InputEvent e;
    e.kind = InputKind::Text;
    // With 254 ASCII bytes, the 3-byte character would need bytes 255 to 257, past the 256 cap. It
    // is dropped whole, not split.
    e.text = std::string(254, 'a') + "\xE2\x82\xAC" + "tail";
    const Bytes wire = encode_input_event(e);
    InputEvent back;
    ASSERT_TRUE(decode_input_event(wire, back));
    EXPECT_EQ(back.text, std::string(254, 'a'));

    // With 253 ASCII bytes, the character ends exactly at byte 256, so it is kept and only "tail"
    // is cut.
    e.text = std::string(253, 'a') + "\xE2\x82\xAC" + "tail";  // ends exactly at 256
    ASSERT_TRUE(decode_input_event(encode_input_event(e), back));
    EXPECT_EQ(back.text, std::string(253, 'a') + "\xE2\x82\xAC");
}

// ---- cursor ----

CursorImage pattern_cursor(int w, int h, int hot_x, int hot_y) {
    // Four bytes per pixel, alpha last. The bytes follow i*31+7 wrapping at 256, so neighbouring
    // bytes differ and a misplaced pixel shows up in comparisons.
    CursorImage c;
    c.shape_id = 77;
    c.visible = true;
    c.width = w;
    c.height = h;
    c.hot_x = hot_x;
    c.hot_y = hot_y;
    c.pixels.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < c.pixels.size(); ++i) c.pixels[i] = static_cast<uint8_t>(i * 31 + 7);
    return c;
}

// The hidden form is the full 9-byte header, all zero, with no pixel bytes after it.
const Bytes kHidden(9, 0);

TEST(Cursor, VisibleRoundTrip) {
    const CursorImage c = pattern_cursor(32, 32, 5, 6);
    const Bytes wire = encode_cursor(c);
    ASSERT_EQ(wire.size(), 9u + 4096u);
    // Header: visible flag, then width, height, hot_x and hot_y as 16-bit little-endian values,
    // followed by 32*32*4 = 4096 pixel bytes.
    EXPECT_EQ((Bytes{wire.begin(), wire.begin() + 9}), (Bytes{1, 32, 0, 32, 0, 5, 0, 6, 0}));

    CursorImage back;
    back.shape_id = 1234;
    ASSERT_TRUE(decode_cursor(wire, back));
    EXPECT_EQ(back.shape_id, 1234u);  // not on the wire, left alone
    // shape_id is copied in so the whole-object comparison can check every other field.
    back.shape_id = c.shape_id;
    EXPECT_EQ(back, c);
}

TEST(Cursor, UnsendableImagesTravelHidden) {
    CursorImage too_wide = pattern_cursor(257, 10, 0, 0);
    CursorImage hidden = pattern_cursor(8, 8, 0, 0);
    hidden.visible = false;
    CursorImage empty = pattern_cursor(8, 8, 0, 0);
    empty.width = 0;
    CursorImage mismatched = pattern_cursor(8, 8, 0, 0);
    mismatched.pixels.pop_back();
    CursorImage negative = pattern_cursor(8, 8, 0, 0);
    negative.height = -8;
    // Each image that cannot be sent falls back to the hidden form instead of an error. That
    // covers a width above 256, not visible, zero width, a pixel count other than width*height*4,
    // or a negative height.
    for (const CursorImage& c : {too_wide, hidden, empty, mismatched, negative}) EXPECT_EQ(encode_cursor(c), kHidden);
    // 256 is still allowed: a 256x1 image sends 256*1*4 = 1024 pixel bytes.
    EXPECT_EQ(encode_cursor(pattern_cursor(256, 1, 0, 0)).size(), 9u + 1024u);
}

TEST(Cursor, DecodeHiddenAndBadPayloads) {
    CursorImage c = pattern_cursor(4, 4, 1, 1);
    EXPECT_TRUE(decode_cursor(kHidden, c));
    // Decoding the hidden form clears visible and empties pixels that c held before.
    EXPECT_FALSE(c.visible);
    EXPECT_TRUE(c.pixels.empty());

    // Hidden with stray size fields and bytes after: still fine.
    EXPECT_TRUE(decode_cursor(Bytes{0, 5, 0, 5, 0, 0, 0, 0, 0, 1, 2}, c));

    // Eight bytes is one short of the header, so the payload is refused.
    EXPECT_FALSE(decode_cursor(Bytes{1, 4, 0, 4, 0, 0, 0, 0}, c));  // 8 bytes
    EXPECT_FALSE(decode_cursor(Bytes{}, c));

    Bytes zero_width = {1, 0, 0, 4, 0, 0, 0, 0, 0};
    EXPECT_FALSE(decode_cursor(zero_width, c));
    Bytes too_tall = {1, 1, 0, 0x01, 0x01, 0, 0, 0, 0};  // height 257
    // Padded to the full pixel length, so only the height limit refuses it.
    too_tall.resize(9 + 257 * 4);
    EXPECT_FALSE(decode_cursor(too_tall, c));
}

TEST(Cursor, HotSpotIsClampedAndShortPixelsRefused) {
    Bytes wire = {1, 32, 0, 32, 0, 40, 0, 50, 0};
    wire.resize(9 + 4096, 0xAA);
    wire.push_back(0x55);  // bytes beyond the pixels are ignored
    CursorImage c;
    ASSERT_TRUE(decode_cursor(wire, c));
    // The hot spot 40,50 on a 32x32 image is clamped to 31, the last column and row.
    EXPECT_EQ(c.hot_x, 31);
    EXPECT_EQ(c.hot_y, 31);
    EXPECT_EQ(c.pixels.size(), 4096u);

    Bytes short_wire = {1, 32, 0, 32, 0, 0, 0, 0, 0};
    short_wire.resize(9 + 4000, 0xAA);
    // 4000 pixel bytes instead of 4096 makes the payload refused rather than padded.
    EXPECT_FALSE(decode_cursor(short_wire, c));
}

TEST(ScaleCursor, NearlyOneOrNothingToScaleIsACopy) {
    const CursorImage c = pattern_cursor(32, 32, 3, 4);
    // 1.01 and 0.985 count as one. Zero, negative factors and hidden cursors also return an
    // unchanged copy.
    EXPECT_EQ(scale_cursor(c, 1.01), c);
    EXPECT_EQ(scale_cursor(c, 0.985), c);
    EXPECT_EQ(scale_cursor(c, 0.0), c);
    EXPECT_EQ(scale_cursor(c, -2.0), c);
    CursorImage hidden = c;
    hidden.visible = false;
    EXPECT_EQ(scale_cursor(hidden, 2.0), hidden);
}

TEST(ScaleCursor, FactorsThatAreNoSizeAndInconsistentImagesAreLeftAlone) {
    const CursorImage c = pattern_cursor(16, 16, 3, 4);
    for (double f : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(scale_cursor(c, f), c);
    // Fewer pixel bytes than the size says: sampling them would read past the end.
    CursorImage broken = c;
    broken.pixels.resize(10);
    // 10 pixel bytes for a 16x16 size: enlarging and shrinking both return the image unchanged.
    EXPECT_EQ(scale_cursor(broken, 2.0), broken);
    EXPECT_EQ(scale_cursor(broken, 0.5), broken);
}

TEST(ScaleCursor, HugeFactorsClampTo256) {
    const CursorImage c = pattern_cursor(8, 8, 7, 7);
    // 1e300 clamps the size to 256 and the hot spot to 255. 1e-300 floors the width at 4, and the
    // hot spot 7 shrinks to 0.
    const CursorImage big = scale_cursor(c, 1e300);
    EXPECT_EQ(big.width, 256);
    EXPECT_EQ(big.height, 256);
    EXPECT_EQ(big.hot_x, 255);
    EXPECT_EQ(big.hot_y, 255);
    const CursorImage tiny = scale_cursor(c, 1e-300);
    EXPECT_EQ(tiny.width, 4);
    EXPECT_EQ(tiny.hot_x, 0);
}

TEST(ScaleCursor, DoublingRepeatsEachPixelAsATwoByTwoBlock) {
    const CursorImage c = pattern_cursor(32, 32, 31, 31);
    const CursorImage d = scale_cursor(c, 2.0);
    ASSERT_EQ(d.width, 64);
    ASSERT_EQ(d.height, 64);
    // The hot spot scales with the factor: 31*2 = 62. shape_id is carried over unchanged.
    EXPECT_EQ(d.hot_x, 62);
    EXPECT_EQ(d.hot_y, 62);
    EXPECT_EQ(d.shape_id, c.shape_id);
    ASSERT_EQ(d.pixels.size(), 64u * 64u * 4u);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(d.pixels[(y * 64 + x) * 4 + k], c.pixels[((y / 2) * 32 + x / 2) * 4 + k]) << x << "," << y;
}

TEST(ScaleCursor, HalvingAveragesWithAlphaWeights) {
    // Each 2x2 block: two opaque white pixels and two transparent red ones.
    // The transparent colour must not bleed in: white with alpha 128.
    CursorImage c;
    c.visible = true;
    c.width = c.height = 32;
    c.hot_x = c.hot_y = 31;
    c.pixels.resize(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &c.pixels[(y * 32 + x) * 4];
            if (x % 2 == 0) {
                p[0] = p[1] = p[2] = p[3] = 255;
            } else {
                p[0] = 0;
                p[1] = 0;
                p[2] = 255;
                p[3] = 0;
            }
        }
    // Colour is weighted by alpha, so the two white pixels give 255 in each channel. Alpha is the
    // block mean: (255+255+0+0)/4 = 127.5, rounded to 128. The hot spot 31*0.5 = 15.5 becomes 15.
    const CursorImage h = scale_cursor(c, 0.5);
    ASSERT_EQ(h.width, 16);
    ASSERT_EQ(h.height, 16);
    EXPECT_EQ(h.hot_x, 15);
    EXPECT_EQ(h.hot_y, 15);
    for (int i = 0; i < 16 * 16; ++i) {
        ASSERT_EQ(h.pixels[i * 4 + 0], 255) << i;
        ASSERT_EQ(h.pixels[i * 4 + 1], 255) << i;
        ASSERT_EQ(h.pixels[i * 4 + 2], 255) << i;
        ASSERT_EQ(h.pixels[i * 4 + 3], 128) << i;
    }
}

TEST(ScaleCursor, ShrinkingKeepsAlphaWeightedColoursAndTransparentBlocks) {
    // An 8x8 picture halved: the top-left block mixes one opaque blue and one
    // mostly transparent red pixel; the bottom-right block is fully transparent.
    CursorImage c;
    c.visible = true;
    c.width = c.height = 8;
    c.pixels.assign(8 * 8 * 4, 0);
    auto px = [&](int x, int y) { return &c.pixels[(y * 8 + x) * 4]; };
    px(0, 0)[0] = 200;
    px(0, 0)[3] = 255;
    px(1, 1)[2] = 100;
    px(1, 1)[3] = 102;  // a = 0.4
    const CursorImage h = scale_cursor(c, 0.5);
    ASSERT_EQ(h.width, 4);
    // W = 4, WA = 1.4, blue = 200 / 1.4 = 142.9 -> 142, red = 0.4 * 100 / 1.4 = 28.6 -> 28,
    // alpha = 1.4 / 4 * 255 + 0.5 = 89.75 -> 89.
    EXPECT_EQ(h.pixels[0], 142);
    EXPECT_EQ(h.pixels[1], 0);
    EXPECT_EQ(h.pixels[2], 28);
    EXPECT_EQ(h.pixels[3], 89);
    // The bottom-right block has zero total alpha, and its output pixel is all zeros.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(h.pixels[(3 * 4 + 3) * 4 + k], 0);
}

TEST(ScaleCursor, SizesAreClampedToFourAnd256) {
    EXPECT_EQ(scale_cursor(pattern_cursor(32, 32, 0, 0), 0.1).width, 4);  // trunc(3.7) = 3, raised to 4
    const CursorImage small = scale_cursor(pattern_cursor(20, 20, 0, 0), 0.1);
    // 20*0.1 = 2 is raised to the minimum of 4, giving 4*4*4 = 64 pixel bytes.
    EXPECT_EQ(small.width, 4);  // 2 -> 4
    EXPECT_EQ(small.height, 4);
    EXPECT_EQ(small.pixels.size(), 64u);
    const CursorImage large = scale_cursor(pattern_cursor(100, 100, 99, 99), 3.0);
    // 100*3 = 300 is capped at 256, and the hot spot 99*3 = 297 is capped at 255.
    EXPECT_EQ(large.width, 256);
    EXPECT_EQ(large.height, 256);
    EXPECT_EQ(large.hot_x, 255);
    // A source already above 256 is brought down even when enlarged.
    const CursorImage over = scale_cursor(pattern_cursor(300, 10, 0, 0), 1.5);
    EXPECT_EQ(over.width, 256);
    // The width 300*1.5 = 450 is capped at 256 while the height 10*1.5 = 15 is kept. The result is
    // small enough to encode.
    EXPECT_EQ(over.height, 15);
    EXPECT_EQ(encode_cursor(over).size(), 9u + 256u * 15u * 4u);
}

TEST(ScaleCursor, ScaledCursorSurvivesTheWire) {
    const CursorImage c = pattern_cursor(48, 40, 10, 20);
    for (double f : {0.3, 0.75, 1.5, 4.0}) {
        const CursorImage s = scale_cursor(c, f);
        CursorImage back;
        back.shape_id = s.shape_id;
        // Every scaled image must be encodable and decode back unchanged. shape_id is preset
        // because it does not travel on the wire.
        ASSERT_TRUE(decode_cursor(encode_cursor(s), back)) << f;
        EXPECT_EQ(back, s) << f;
    }
}

}  // namespace
}  // namespace remote
