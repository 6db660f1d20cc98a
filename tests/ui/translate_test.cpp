/*
 * Tests the translation layer. Every pair in the table must have a Turkish text that keeps the
 * English key's printf conversions, {x} placeholders and leading or trailing blank. Chosen rows
 * are pinned to exact texts, and tr, tr_message, set_language and system_language_is_turkish are
 * driven through tables of cases. Three local helpers, conversions, placeholders and valid_utf8,
 * read the strings on their own, without the code under test. Tests that change the language use
 * the Language fixture, which sets English back after each test.
 */
#include "ui/translate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace remote::ui {
namespace {

class Language : public ::testing::Test {
protected:
    void TearDown() override { set_language("en"); }
};

// The printf conversions of a text in order ("%02d", "%zu", ...).
std::vector<std::string> conversions(std::string_view text) {
    std::vector<std::string> found;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        size_t end = i + 1;
        while (end < text.size() && std::strchr("0123456789.-+ #lhzj", text[end])) ++end;
        found.emplace_back(text.substr(i, end + 1 - i));
        // i moves to the conversion character, so the loop's ++i resumes after it and the second
        // '%' of "%%" does not start a new conversion.
        i = end;
    }
    return found;
}

std::multiset<std::string> placeholders(std::string_view text) {
    std::multiset<std::string> found;
    // Each '{' is paired with the first '}' after it, so "{a} h {b} min" yields {a} and {b}, and a
    // '{' with no '}' after it adds nothing. The multiset keeps repeats, so a key that uses {a}
    // twice needs both in its text.
    for (size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
        size_t close = text.find('}', at);
        if (close != std::string_view::npos) found.emplace(text.substr(at, close + 1 - at));
    }
    return found;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4, and anything else, such as a stray 10xxxxxx, fails. For example, 0xC4 >>
        // 5 is 0x6, so C4 B1 is one two-byte character.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence that runs past the end fails, so a text cut off inside a character is
        // rejected.
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            // Every byte after the lead must have the form 10xxxxxx.
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

TEST(TranslationTable, EveryKeyHasATurkishTextThatKeepsItsConversionsAndPlaceholders) {
    // Words that Turkish writes the same way.
    const std::set<std::string> same_in_turkish = {"port", "ADSL", "Fiber"};
    std::set<std::string> keys;
    for (const TranslationPair& pair : translation_pairs()) {
        SCOPED_TRACE(pair.english);
        std::string_view english = pair.english;
        std::string_view turkish = pair.turkish;
        // insert returns false as second for a repeat, so a key is reported at its second listing.
        EXPECT_TRUE(keys.insert(pair.english).second) << "key listed twice";
        // An empty Turkish text ends the whole test here rather than going on to the checks below.
        ASSERT_FALSE(turkish.empty());
        EXPECT_TRUE(valid_utf8(turkish));
        if (!same_in_turkish.contains(pair.english)) {
            EXPECT_NE(english, turkish) << "left untranslated";
        }
        // Callers format after translating: same conversions in the same order.
        EXPECT_EQ(conversions(english), conversions(turkish));
        // {a} and {b} may move but none may be lost or added.
        EXPECT_EQ(placeholders(english), placeholders(turkish));
        // A key that ends in a blank is a lead-in to a value; so is its text.
        EXPECT_EQ(english.ends_with(' '), turkish.ends_with(' '));
        EXPECT_EQ(english.starts_with(' '), turkish.starts_with(' '));
    }
    // The lookup table must have exactly as many entries as there are distinct English keys in
    // translation_pairs().
    EXPECT_EQ(translation_table().size(), keys.size());
}

TEST(TranslationTable, ChosenRowsHaveTheirSetTexts) {
    // Exact texts, including keys that differ only in case, such as "Port" and "port" or
    // "Connected" and "connected", each with its own text. The last row builds its expected text
    // from QEV_WEB_HOST, so it follows that macro's value.
    const std::map<std::string, std::string> rows = {
        {"Connecting to ", "Bağlanılıyor: "},
        {"Last error: ", "Son hata: "},
        {"Controlled by ", "Kontrol eden: "},
        {"Session ended: ", "Oturum sona erdi: "},
        {"Connected now: ", "Şu an bağlı: "},
        {"Linked to", "Bağlı hesap:"},
        {"Change password", "Yeni parola"},
        {"New password", "Yeni parola oluşturuldu"},
        {"Port", "Bağlantı portu"},
        {"port", "port"},
        {"Declined automatically in %d s", "%d sn içinde otomatik reddedilecek"},
        {"Cancelled automatically in", "Otomatik iptal"},
        {"%d s", "%d sn"},
        {"today %02d:%02d", "bugün %02d:%02d"},
        {"yesterday", "dün"},
        {"%ld days ago", "%ld gün önce"},
        {"{a} min", "{a} dk"},
        {"{a} h {b} min", "{a} sa {b} dk"},
        {"Data {a} · {b} in all", "Veri, {a} · toplam {b}"},
        {"The connection to {a} has ended.", "{a} ile bağlantı sona erdi."},
        {"%s is controlling this device", "%s bu cihazı kontrol ediyor"},
        {"Disconnect %s", "%s bağlantısını kes"},
        {"%zu items  ·  Ctrl/Shift selects more, double click opens",
         "%zu öğe  ·  Ctrl/Shift ile çoklu seçim, çift tık açar"},
        {"not allowed in this session",
         "bu oturumda izin yok (karşı taraf yalnızca izlemeye izin verdi ya da girişi duraklattı)"},
        {"this device has no ID yet; wait until it is online", "bu cihazın henüz ID'si yok: erişimi bir kez açın"},
        {"host is busy with another viewer", "karşı cihaz başka biriyle bağlı"},
        {"wrong password", "yanlış parola"},
        {"Qev Connect — incoming connection", "Qev Connect — gelen bağlantı"},
        {"Open Qev Connect", "Qev Connect'i aç"},
        {"Share the clipboard", "Pano paylaşımı"},
        {"Clipboard", "Pano paylaşımı"},
        {"Unattended access password", "Gözetimsiz erişim şifresi"},
        {"End-to-end encrypted · TLS 1.3", "Uçtan uca şifreli · TLS 1.3"},
        {"Sets the frame rate too: 5, 10 to 30, or 60 a second", "Kare hızını da belirler: saniyede 5, 10–30 ya da 60"},
        {"Speed", "Hız"},
        {"Balanced", "Dengeli"},
        {"Quality", "Kalite"},
        {"System", "Sistem"},
        {"Connected", "Bağlandı"},
        {"connected", "bağlı"},
        {"Through the server", "Sunucu üzerinden"},
        {"through the server", "sunucu üzerinden"},
        {"relay refused the session", "aktarma sunucusu oturumu reddetti"},
        {"qev-connect-service is missing beside this program.", "qev-connect-service bu programın yanında yok."},
        {"That did not work (see service.log in /var/lib/qev-connect).",
         "Bu işlem olmadı (/var/lib/qev-connect içindeki service.log'a bakın)."},
        {"Remote device", "Uzak cihaz"},
        {"Access off", "Erişim kapalı"},
        {"connection lost", "bağlantı koptu"},
        {kNotLinkedNotice, std::string("Bağlı değil. Bağlı cihazlar konsolunuzda görünür: ") + QEV_WEB_HOST},
    };
    const TranslationTable& table = translation_table();
    for (const auto& [english, turkish] : rows) {
        auto it = table.find(english);
        // A missing key stops the test, since it->second would not be valid.
        ASSERT_NE(it, table.end()) << english;
        EXPECT_EQ(it->second, turkish) << english;
    }
}

TEST_F(Language, EnglishModeHandsBackTheArgumentItself) {
    set_language("en");
    const char* settings = "Settings";
    // EXPECT_EQ compares the pointers here, so English mode must return the very pointer it was
    // given, not an equal copy.
    EXPECT_EQ(tr(settings), settings);
    EXPECT_FALSE(is_turkish());
    EXPECT_EQ(tr_message("cannot connect to 10.0.0.5: Connection refused"),
              "cannot connect to 10.0.0.5: Connection refused");
}

TEST_F(Language, TurkishModeLooksUpWholeKeysByteForByte) {
    set_language("tr");
    ASSERT_TRUE(is_turkish());
    // EXPECT_STREQ compares the contents, because the result is the table's own storage.
    EXPECT_STREQ(tr("Settings"), "Ayarlar");
    EXPECT_STREQ(tr("Port"), "Bağlantı portu");
    EXPECT_STREQ(tr("port"), "port");
    EXPECT_STREQ(tr("No connections yet"), "Henüz bağlantı yok");
    EXPECT_STREQ(tr("No connections yet."), "Henüz bağlantı yok.");
    // Not keys: the argument itself comes back.
    for (const char* text : {"Settings ", "settings", "", "Ayarlar"}) {
        EXPECT_EQ(tr(text), text) << '"' << text << '"';
    }
    // The returned text is the table's own, the same on every call.
    EXPECT_EQ(tr("Settings"), tr("Settings"));
}

TEST_F(Language, TurkishMessagesFollowTheRulesInOrder) {
    set_language("tr");
    struct Case {
        std::string in;
        std::string out;
    };
    // The text for ECONNREFUSED comes from strerror at run time, so the case matches whatever the
    // C library prints.
    const std::string refused = std::strerror(ECONNREFUSED);
    const Case cases[] = {
        // 1: a whole key.
        {"wrong password", "yanlış parola"},
        // 2: a known prefix, then the rules again on the rest.
        {"relay: relay refused the session", "aktarma: aktarma sunucusu oturumu reddetti"},
        {"cannot resolve ", "adres çözülemedi: "},
        {"cannot resolve example.test", "adres çözülemedi: example.test"},
        {"cannot connect to 10.0.0.5:21118: " + refused,
         "bağlanılamadı: 10.0.0.5:21118: bağlantı reddedildi (orada Qev Connect erişime açık değil)"},
        {"connection lost: Connection reset by peer", "bağlantı koptu: bağlantı karşı taraftan kapatıldı"},
        {"there is no device with the ID 123456789", "Bu ID ile kayıtlı cihaz yok: 123456789"},
        {"no answer from host: Connection timed out", "karşı taraf cevap vermiyor: bağlantı zaman aşımına uğradı"},
        {"no answer from the server: x", "sunucu cevap vermiyor: x"},
        {"host cannot capture the screen: no display", "karşı taraf ekranı yakalayamıyor: no display"},
        {"invalid address: 300.1.1.1", "geçersiz adres: 300.1.1.1"},
        {"connection lost: the device 42 is offline", "bağlantı koptu: 42 cihazı çevrimdışı"},
        // A prefix must be whole.
        {"cannot resolve", "cannot resolve"},
        {"relay:relay refused the session", "relay:relay refused the session"},
        // 3: a system error text at the end; what comes before stays.
        {"bind: Address already in use", "bind: adres zaten kullanımda"},
        {"Network is down", "ağ kapalı"},
        {"x: Network is unreachable", "x: ağa ulaşılamıyor"},
        {"x: No route to host", "x: cihaza giden yol yok"},
        {"x: Software caused connection abort", "x: bağlantı kesildi"},
        {"open: Permission denied", "open: izin verilmedi"},
        {"Network is down now", "Network is down now"},
        // 4: the relay mark, only after something.
        {" (relay)", " (relay)"},
        {"x (relay)", "x (sunucu üzerinden)"},
        {"10.0.0.5 (relay)", "10.0.0.5 (sunucu üzerinden)"},
        // 5: an offline device, only with a name between.
        {"the device  is offline", "the device  is offline"},
        {"the device 123456789 is offline", "123456789 cihazı çevrimdışı"},
        {"the device Office PC is offline", "Office PC cihazı çevrimdışı"},
        // 6: anything else unchanged.
        {"something else", "something else"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tr_message(c.in), c.out) << '"' << c.in << '"';
    }
}

TEST_F(Language, CodesOtherThanTrAndEnFollowTheSystemLanguage) {
    struct Case {
        const char* code;
        const char* lang;  // LANG; LANGUAGE, LC_ALL and LC_MESSAGES unset
        bool turkish;
    };
    // Only an exact "tr" or "en" forces a language. "TR" and "tr-TR" follow LANG just like the
    // empty code, and "xx" with LANG unset gives English.
    const Case cases[] = {
        {"tr", "en_US.UTF-8", true}, {"en", "tr_TR.UTF-8", false}, {"", "tr_TR.UTF-8", true},
        {"", "en_GB.UTF-8", false},  {"TR", "en_US.UTF-8", false}, {"TR", "tr_TR.UTF-8", true},
        {"tr-TR", "de_DE", false},   {"tr-TR", "tr_TR", true},     {"xx", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " with LANG=" + (c.lang ? c.lang : "(unset)"));
        // These three are cleared for each case, so LANG alone decides. The guards are declared
        // inside the loop body, so each case sets its own environment within its iteration.
        test::ClearedEnv cleared({"LANGUAGE", "LC_ALL", "LC_MESSAGES"});
        test::ScopedEnv lang("LANG", c.lang);
        set_language(c.code);
        EXPECT_EQ(is_turkish(), c.turkish);
    }
}

TEST(SystemLanguage, MessageLocaleDecides) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        bool turkish;
    };
    // From the cases: LC_ALL wins over LC_MESSAGES, which wins over LANG. LANGUAGE is a colon list
    // whose first entry decides, so "de:tr" is not Turkish. A locale counts as Turkish when it is
    // "tr" or "tr" followed by '_' or '@', so "trk_XX" does not count.
    const Case cases[] = {
        {{}, false},
        {{{"LANG", "tr_TR.UTF-8"}}, true},
        {{{"LANG", "tr"}}, true},
        {{{"LANG", "tr@euro"}}, true},
        {{{"LANG", "trk_XX"}}, false},
        {{{"LANG", "C"}}, false},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "tr_TR.UTF-8"}}, true},
        {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LC_ALL", "tr_TR.UTF-8"}}, true},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "tr_TR.UTF-8"}}, false},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "tr:en"}}, true},
        {{{"LANG", "tr_TR.UTF-8"}, {"LANGUAGE", "de:tr"}}, false},
        // LANGUAGE counts only with a locale other than C.
        {{{"LANG", "C"}, {"LANGUAGE", "tr"}}, false},
        {{{"LANGUAGE", "tr"}}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
        SCOPED_TRACE(shown);
        // Passed in place of getenv. A name missing from the case gives nullptr, so the function
        // sees only the case's variables and never the process environment.
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(system_language_is_turkish(lookup), c.turkish);
    }
}

}  // namespace
}  // namespace remote::ui
