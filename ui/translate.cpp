/*
 * Translates the interface's English text into Turkish when Turkish is the chosen language, and
 * otherwise hands the English back unchanged. A fixed list of English-Turkish rows is turned once
 * into a lookup table. tr() uses that table for exact keys. tr_message() also handles composed
 * messages: it tries the whole text, then a known opening with the rest translated on its own,
 * then a system error ending, a relay mark or the offline pattern. One atomic flag picks the
 * language. set_language() sets it from an explicit code or from the environment, and until it
 * runs every call returns English.
 */
#include "ui/translate.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace remote::ui {
namespace {

// Written by the main thread at start-up and on a language change, read from
// any thread.
std::atomic<bool> turkish{false};

// The table's rows in their fixed order. English is the key exactly as the
// interface writes it: case, punctuation and trailing blanks count.
constexpr TranslationPair kPairs[] = {
    // Connection and session
    {"This device", "Bu cihaz"},
    {"Allow remote control", "Uzaktan kontrole izin ver"},
    {"Your ID", "ID'niz"},
    {"Password", "Parola"},
    {"Off", "Kapalı"},
    {"Disconnect viewer", "İzleyicinin bağlantısını kes"},
    {"Remote device", "Uzak cihaz"},
    {"ID or address", "ID veya adres"},
    {"123 456 789 or 10.0.0.5", "123 456 789 veya 10.0.0.5"},
    {"IP address[:port]", "IP adresi[:port]"},
    {"Session password", "Oturum parolası"},
    {"Cancel", "İptal"},
    {"On this network", "Bu ağda"},
    {"Waiting for a connection", "Bağlantı bekleniyor"},
    {"Last error: ", "Son hata: "},
    {"Enter the remote device's ID or address.", "Uzak cihazın ID'sini veya adresini girin."},
    {"Connecting to ", "Bağlanılıyor: "},
    {"Controlled by ", "Kontrol eden: "},
    {"Incoming connection", "Gelen bağlantı"},
    {"wants to see and control this device. The password was correct.", "bu cihazı görmek ve kontrol etmek istiyor. Parola doğruydu."},
    {"Decline", "Reddet"},
    {"Allow", "İzin ver"},
    {"Declined automatically in %d s", "%d sn içinde otomatik reddedilecek"},
    {"Waiting for the remote picture...", "Uzak görüntü bekleniyor..."},
    {"Disconnect", "Bağlantıyı kes"},
    {"Connected", "Bağlandı"},
    {"latency", "gecikme"},
    {"Disconnected.", "Bağlantı kesildi."},
    {"Session ended.", "Oturum sona erdi."},
    {"Session ended: ", "Oturum sona erdi: "},
    // Home, connect page and device lists
    {"Connect", "Bağlan"},
    {"Remote access", "Uzaktan erişim"},
    {"History", "Geçmiş"},
    {"Saved devices", "Kayıtlı cihazlar"},
    {"Remote ID", "Uzak ID"},
    {"Access", "Erişim"},
    {"Connect to another device", "Başka bir cihaza bağlan"},
    {"Copy", "Kopyala"},
    {"Change password", "Yeni parola"},
    {"Network", "Ağ"},
    {"This week", "Bu hafta"},
    {"Turn on access to be reachable", "Ulaşılabilir olmak için erişimi açın"},
    {"Not reachable on this network", "Bu ağda ulaşılamıyor"},
    {"Same network connects directly", "Aynı ağdakiler doğrudan bağlanır"},
    {"port", "port"},
    {"Also", "Ayrıca"},
    {"With approval", "Onaylı"},
    {"Unattended", "Gözetimsiz"},
    {"No approval", "Onaysız"},
    {"Reachable at the sign-in screen too", "Oturum açma ekranında da ulaşılabilir"},
    {"%d h %d min", "%d sa %d dk"},
    {"%d min", "%d dk"},
    {"%d session, both ways", "%d oturum, iki yönde"},
    {"%d sessions, both ways", "%d oturum, iki yönde"},
    {"No sessions in the last 7 days", "Son 7 günde oturum yok"},
    {"No connections yet", "Henüz bağlantı yok"},
    {"Devices you connect to appear here, with the last picture of their screen.", "Bağlandığınız cihazlar, ekranlarının son görüntüsüyle burada görünür."},
    {"ID and password copied", "ID ve parola kopyalandı"},
    {"Address and password copied", "Adres ve parola kopyalandı"},
    {"Address", "Adres"},
    {"Preferences", "Tercihler"},
    {"Recent connections", "Son bağlantılar"},
    {"Address book", "Adres defteri"},
    {"Name of this device", "Bu cihazın adı"},
    {"e.g. Office PC", "ör. Ofis bilgisayarı"},
    {"computer name", "bilgisayar adı"},
    {"Leave it empty to show the computer's own name.", "Bilgisayarın kendi adının görünmesi için boş bırakın."},
    {"Save", "Kaydet"},
    {"Settings", "Ayarlar"},
    {"Version", "Sürüm"},
    {"No ID server", "ID sunucusu yok"},
    {"Local network only", "Yalnızca yerel ağ"},
    {"Access is off", "Erişim kapalı"},
    {"Turn it on to be reachable", "Ulaşılabilir olmak için açın"},
    {"This takes a few seconds", "Bu birkaç saniye sürer"},
    {"Connected to the server", "Sunucuya bağlı"},
    {"End-to-end encrypted · TLS 1.3", "Uçtan uca şifreli · TLS 1.3"},
    {"Connecting to the server", "Sunucuya bağlanılıyor"},
    {"Server unreachable", "Sunucuya ulaşılamıyor"},
    {"Share this device, or connect to another one.", "Bu cihazı paylaşın ya da başka birine bağlanın."},
    {"Open to access", "Erişime açık"},
    {"Turn on access to get an ID and a password for this device. Others can connect only while it is on.", "Bu cihaza bir ID ve parola almak için erişimi açın. Başkaları yalnızca erişim açıkken bağlanabilir."},
    {"This device's ID", "Bu cihazın ID'si"},
    {"This device's address", "Bu cihazın adresi"},
    {"ID copied", "ID kopyalandı"},
    {"Address copied", "Adres kopyalandı"},
    {"Access password", "Erişim parolası"},
    {"Fixed password", "Sabit parola"},
    {"Not while someone is connected", "Biri bağlıyken olmaz"},
    {"New password", "Yeni parola oluşturuldu"},
    {"You are asked to approve every connection.", "Her bağlantı için onayınız istenir."},
    {"Anyone with the password connects without asking.", "Parolayı bilen herkes sormadan bağlanır."},
    {"Connect to a remote device", "Uzak bir cihaza bağlan"},
    {"The password on the other side", "Karşı taraftaki parola"},
    {"The password is never sent to the other side", "Parola asla karşı tarafa gönderilmez"},
    {"See all", "Tümünü gör"},
    {"Devices you connect to appear here.", "Bağlandığınız cihazlar burada görünür."},
    {"Devices you connected to from here. Passwords are never stored.", "Buradan bağlandığınız cihazlar. Parolalar asla saklanmaz."},
    {"Devices you starred. Select one to connect.", "Yıldızladığınız cihazlar. Bağlanmak için birini seçin."},
    {"No connections yet.", "Henüz bağlantı yok."},
    {"Star a device in Recent connections to keep it here.", "Burada kalması için Son bağlantılar'da bir cihazı yıldızlayın."},
    {"today %02d:%02d", "bugün %02d:%02d"},
    {"yesterday", "dün"},
    {"%ld days ago", "%ld gün önce"},
    // Settings
    {"Changes are saved right away.", "Değişiklikler hemen kaydedilir."},
    {"Settings could not be saved", "Ayarlar kaydedilemedi"},
    {"Saved", "Kaydedildi"},
    {"Security", "Güvenlik"},
    {"Approve connections", "Bağlantıları onayla"},
    {"You are asked even when the password is right", "Parola doğru olsa da size sorulur"},
    {"Share the clipboard", "Pano paylaşımı"},
    {"Copied text goes both ways during a session", "Oturum boyunca kopyalanan metin iki yönde aktarılır"},
    {"Display", "Görüntü"},
    {"Picture priority", "Görüntü önceliği"},
    {"Bandwidth", "Bant genişliği"},
    {"No limit", "Sınırsız"},
    {"Mobile", "Mobil"},
    {"ADSL", "ADSL"},
    {"Fiber", "Fiber"},
    {"Set by the picture priority; nothing holds it back", "Görüntü önceliğine göre belirlenir; hiçbir şey kısıtlamaz"},
    {"At most 1 Mbit/s: up to about 450 MB an hour", "En çok 1 Mbit/sn: saatte yaklaşık 450 MB'a kadar"},
    {"At most 3 Mbit/s: up to about 1.3 GB an hour", "En çok 3 Mbit/sn: saatte yaklaşık 1,3 GB'a kadar"},
    {"At most 10 Mbit/s: up to about 4.5 GB an hour", "En çok 10 Mbit/sn: saatte yaklaşık 4,5 GB'a kadar"},
    {"What to keep on a slow link", "Yavaş bağlantıda ne korunsun"},
    {"Speed", "Hız"},
    {"Balanced", "Dengeli"},
    {"Quality", "Kalite"},
    {"Frame rate", "Kare hızı"},
    {"While this device is controlled", "Bu cihaz kontrol edilirken"},
    {"Connection", "Bağlantı"},
    {"Direct connections on the local network", "Yerel ağda doğrudan bağlantılar"},
    {"On the same network the server is not used", "Aynı ağda sunucu kullanılmaz"},
    {"Port", "Bağlantı portu"},
    {"For the local network", "Yerel ağ için"},
    {"General", "Genel"},
    {"Language", "Dil"},
    {"System", "Sistem"},
    {"The language of this window", "Bu pencerenin dili"},
    {"Start with the computer", "Bilgisayarla birlikte başlat"},
    {"In the background, accepting connections", "Arka planda, bağlantıları kabul ederek"},
    {"This device's identity", "Bu cihazın kimliği"},
    {"A new identity gets a new ID", "Yeni kimlik yeni bir ID alır"},
    {"Get a new ID", "Yeni ID al"},
    {"Click again to confirm", "Onaylamak için yeniden tıklayın"},
    {"This device has a new identity.", "Bu cihazın artık yeni bir kimliği var."},
    // Account, and the account and autostart functions' messages
    {"Account", "Hesap"},
    {"Qev Connect account", "Qev Connect hesabı"},
    {"Link to account", "Hesaba bağla"},
    {"Leave account", "Hesaptan çık"},
    {"Open this address and sign in; then approve the code:", "Bu adresi açıp oturum açın, sonra kodu onaylayın:"},
    {"Open in browser", "Tarayıcıda aç"},
    {"Needs the ID server (Connection)", "ID sunucusu gerekir (Bağlantı)"},
    {"The service hosts this computer; update it to link it to an account", "Bu bilgisayara hizmet üzerinden erişiliyor; hesaba bağlamak için hizmeti güncelleyin"},
    {"the service did not answer", "hizmet yanıt vermedi"},
    {"Linked to", "Bağlı hesap:"},
    {"{a} min", "{a} dk"},
    {"{a} h {b} min", "{a} sa {b} dk"},
    {"{a} h", "{a} sa"},
    {kNotLinkedNotice, "Bağlı değil. Bağlı cihazlar konsolunuzda görünür: " QEV_WEB_HOST},
    {"Checking…", "Denetleniyor…"},
    {"This device is linked to your account", "Bu cihaz hesabınıza bağlı"},
    {"This device left the account", "Bu cihaz hesaptan çıktı"},
    {"this server keeps no accounts", "bu sunucu hesap tutmuyor"},
    {"this device has no ID yet; wait until it is online", "bu cihazın henüz ID'si yok: erişimi bir kez açın"},
    {"the accounts service does not know this device yet; try again in a minute", "hesap hizmeti bu cihazı henüz tanımıyor; bir dakika sonra yeniden deneyin"},
    {"the accounts service is not reachable now, try again later", "hesap hizmetine şu an ulaşılamıyor, daha sonra yeniden deneyin"},
    {"the server does not know accounts; it may be older", "sunucu hesapları tanımıyor; eski bir sürüm olabilir"},
    {"bad reply from the server", "sunucudan hatalı yanıt"},
    {"cannot find the program's path", "programın yolu bulunamıyor"},
    {"cannot create the autostart folder", "otomatik başlatma klasörü oluşturulamıyor"},
    {"cannot write the autostart file", "otomatik başlatma dosyası yazılamıyor"},
    {"no home directory", "ev klasörü yok"},
    // Connecting dialog, consent, banner and tray
    {"Connecting", "Bağlanılıyor"},
    {"Device reached", "Cihaza ulaşıldı"},
    {"The server found the device", "Sunucu cihazı buldu"},
    {"Encrypted channel set up", "Şifreli kanal kuruldu"},
    {"Password verified", "Parola doğrulandı"},
    {"Waiting for the other side to accept", "Karşı tarafın kabul etmesi bekleniyor"},
    {"Cancelled automatically in", "Otomatik iptal"},
    {"%d s", "%d sn"},
    {"Through the server, end-to-end encrypted", "Sunucu üzerinden, uçtan uca şifreli"},
    {"Direct, end-to-end encrypted", "Doğrudan, uçtan uca şifreli"},
    {"Close", "Kapat"},
    {"Connection ended", "Bağlantı sona erdi"},
    {"Qev Connect — incoming connection", "Qev Connect — gelen bağlantı"},
    {"wants to see and control this device", "bu cihazı görmek ve kontrol etmek istiyor"},
    {"Through the server", "Sunucu üzerinden"},
    {"The password was entered correctly", "Parola doğru girildi"},
    {"Allow in this session", "Bu oturumda izin ver"},
    {"See the screen", "Ekranı görmek"},
    {"Mouse and keyboard", "Fare ve klavye"},
    {"Clipboard", "Pano paylaşımı"},
    {"%s is controlling this device", "%s bu cihazı kontrol ediyor"},
    {"input paused", "giriş duraklatıldı"},
    {"mouse, keyboard and clipboard on", "fare, klavye ve pano açık"},
    {"mouse and keyboard on", "fare ve klavye açık"},
    {"view only, clipboard on", "yalnızca izleme, pano açık"},
    {"view only", "yalnızca izleme"},
    {"Pause input", "Girişi duraklat"},
    {"Resume input", "Girişi sürdür"},
    {"Show", "Göster"},
    {"being controlled", "kontrol ediliyor"},
    {"Access on", "Erişim açık"},
    {"Access off", "Erişim kapalı"},
    {"Open Qev Connect", "Qev Connect'i aç"},
    {"Toolbar pinned", "Araç çubuğu sabitlendi"},
    {"Files", "Dosyalar"},
    {"local network", "yerel ağ"},
    // Service section
    {"Administrator rights are needed for that.", "Bunun için yönetici hakları gerekiyor."},
    {"qev-connect-service is missing beside this program.", "qev-connect-service bu programın yanında yok."},
    {"The password needs at least 8 characters.", "Şifre en az 8 karakter olmalı."},
    {"That did not work (see service.log in /var/lib/qev-connect).", "Bu işlem olmadı (/var/lib/qev-connect içindeki service.log'a bakın)."},
    {"This computer's ID (system service)", "Bu bilgisayarın ID'si (sistem hizmeti)"},
    {"Connected now: ", "Şu an bağlı: "},
    {"Unattended access password", "Gözetimsiz erişim şifresi"},
    {"Unattended access", "Gözetimsiz erişim"},
    {"at rest", "boştayken"},
    {"5 frames a second: a sharp picture on a slow link", "Saniyede 5 kare: yavaş bağlantıda net görüntü"},
    {"10 to 30 frames a second, following the link", "Saniyede 10–30 kare, bağlantıya göre"},
    {"60 frames a second: for a fast network", "Saniyede 60 kare: hızlı ağ için"},
    {"Sets the frame rate too: 5, 10 to 30, or 60 a second", "Kare hızını da belirler: saniyede 5, 10–30 ya da 60"},
    {"Off. Connect without anyone approving, with this password (at least 8 characters)", "Kapalı. Bu şifreyle kimse onaylamadan bağlanılır (en az 8 karakter)"},
    {"On: this password connects without approval. Set an empty one to turn it off", "Açık: bu şifreyle onaysız bağlanılır. Kapatmak için boş bırakıp ayarlayın"},
    {"The system service keeps this computer reachable, also at the sign-in screen.", "Sistem hizmeti bu bilgisayarı oturum açma ekranında da ulaşılabilir tutar."},
    {"Unattended access: the fixed password connects without asking.", "Gözetimsiz erişim: sabit parolayla sormadan bağlanılır."},
    {"Please wait for the last step to finish.", "Lütfen son adımın bitmesini bekleyin."},
    {"System service", "Sistem hizmeti"},
    {"Run as a system service", "Sistem hizmeti olarak çalıştır"},
    {"Reachable before anyone signs in and at the lock screen; one ID for this computer", "Kimse oturum açmadan önce ve kilit ekranında da ulaşılabilir; bu bilgisayar için tek ID"},
    {"Install", "Kur"},
    {"Uninstall", "Kaldır"},
    {"The service was removed. This computer keeps its ID.", "Hizmet kaldırıldı. Bu bilgisayarın ID'si değişmedi."},
    {"The service is installed and running.", "Hizmet kuruldu ve çalışıyor."},
    {"Connect without anyone approving, with this password (at least 8 characters); empty = off", "Bu şifreyle kimse onaylamadan bağlanılır (en az 8 karakter); boş = kapalı"},
    {"Set", "Ayarla"},
    {"Unattended access is off.", "Gözetimsiz erişim kapalı."},
    {"Unattended access password set.", "Gözetimsiz erişim şifresi ayarlandı."},
    {"Use these settings in the service", "Bu ayarları hizmette kullan"},
    {"Approval, clipboard, connection and picture settings above", "Yukarıdaki onay, pano, bağlantı ve görüntü ayarları"},
    {"Apply", "Uygula"},
    {"The service uses these settings from its next session.", "Hizmet bu ayarları bir sonraki oturumundan itibaren kullanır."},
    {"Not installed: reachable only while you are signed in and this app runs", "Kurulu değil: yalnızca siz oturum açıkken ve bu uygulama çalışırken ulaşılabilir"},
    {"Installed and running", "Kurulu ve çalışıyor"},
    {"Installed, not running yet", "Kurulu, henüz çalışmıyor"},
    {"nobody is signed in at that computer", "o bilgisayarda oturum açmış kimse yok"},
    {"through the server", "sunucu üzerinden"},
    // Tools panel and toolbar
    {"Command line", "Komut satırı"},
    {"This computer", "Bu bilgisayar"},
    {"Send there", "Oraya gönder"},
    {"Download here", "Buraya indir"},
    {"Transfers", "Aktarımlar"},
    {"Clear finished", "Bitenleri temizle"},
    {"Loading...", "Yükleniyor..."},
    {"... and %zu more", "... ve %zu tane daha"},
    {"This folder is empty.", "Bu klasör boş."},
    {"%zu selected (%s)", "%zu seçili (%s)"},
    {"%zu items  ·  Ctrl/Shift selects more, double click opens", "%zu öğe  ·  Ctrl/Shift ile çoklu seçim, çift tık açar"},
    {"Open a folder on the other side first.", "Önce karşı tarafta bir klasör açın."},
    {"Select files on one side and move them across with the arrows in the middle; or drop files on this window.", "Bir taraftaki dosyaları seçip ortadaki oklarla karşıya taşıyın ya da dosyaları bu pencereye bırakın."},
    {"waiting", "bekliyor"},
    {"cancelled", "iptal edildi"},
    {"Sending to the remote desktop: %s", "Uzak masaüstüne gönderiliyor: %s"},
    {"Type a command and press Enter", "Bir komut yazıp Enter'a basın"},
    {"Run", "Çalıştır"},
    {"Starting the command line on the remote device...", "Uzak cihazda komut satırı başlatılıyor..."},
    {"not allowed in this session", "bu oturumda izin yok (karşı taraf yalnızca izlemeye izin verdi ya da girişi duraklattı)"},
    {"connection lost", "bağlantı koptu"},
    {"file arrived incomplete", "dosya eksik geldi"},
    {"no answer from the remote device", "uzak cihaz yanıt vermiyor"},
    {"is a folder", "bir klasör"},
    {"not a folder", "klasör değil"},
    {"too many command lines", "çok fazla komut satırı açık"},
    {"cannot write here (disk full?)", "buraya yazılamıyor (disk dolu mu?)"},
    {"cannot write (disk full?)", "yazılamıyor (disk dolu mu?)"},
    {"No such file or directory", "Böyle bir dosya ya da klasör yok"},
    {"Toolbar hides itself; click the tab at the top to bring it back", "Araç çubuğu kendini gizler; geri getirmek için üstteki sekmeye tıklayın"},
    {"Accept connections", "Bağlantıları kabul et"},
    {"Quit", "Çık"},
    {"Already connected; end this session first", "Zaten bağlısınız; önce bu oturumu bitirin"},
    {"The connection opens in a new window", "Bağlantı yeni bir pencerede açılır"},
    // Settings headings and usage page
    {"Security and access", "Güvenlik ve erişim"},
    {"This device's connections", "Bu cihazın bağlantıları"},
    {"The connection to {a} has ended.", "{a} ile bağlantı sona erdi."},
    {"Time", "Süre"},
    {"Today", "Bugün"},
    {"This month", "Bu ay"},
    {"Usage", "Kullanım"},
    {"Copy ID", "ID'yi kopyala"},
    {"Last 14 days · connection time", "Son 14 gün · bağlantı süresi"},
    {"Last 7 days · connection time", "Son 7 gün · bağlantı süresi"},
    {"Last 31 days · connection time", "Son 31 gün · bağlantı süresi"},
    {"Usage details", "Kullanım ayrıntıları"},
    {"Local network", "Yerel ağ"},
    {"Both ways · {a} sessions", "İki yönde · {a} oturum"},
    {"Both ways", "İki yönde"},
    {"{a} server · {b} local", "{a} sunucu · {b} yerel"},
    {"Shown once the server answers", "Sunucu yanıt verince gösterilir"},
    {"No usage to show yet", "Henüz gösterilecek kullanım yok"},
    {"Usage comes from the Qev Connect server. It shows here while this device is on it.", "Kullanım bilgisi Qev Connect sunucusundan gelir. Bu cihaz sunucuya bağlıyken burada görünür."},
    {"Connection time", "Bağlantı süresi"},
    {"Sessions", "Oturumlar"},
    {"Devices this month", "Bu ayki cihazlar"},
    {"Both ways, every path", "İki yönde, tüm yollar"},
    {"Straight between the devices", "Doğrudan cihazlar arasında"},
    {"today", "bugün"},
    {"this week", "bu hafta"},
    {"this month", "bu ay"},
    {"Data {a} · {b} in all", "Veri, {a} · toplam {b}"},
    {"Through the server {a} ({b})", "Sunucu üzerinden {a} ({b})"},
    {"Local network {a} ({b})", "Yerel ağ {a} ({b})"},
    {"No connections this month.", "Bu ay bağlantı yok."},
    {"Device", "Cihaz"},
    {"Direction", "Yön"},
    {"Server", "Sunucu"},
    {"Connected to this one", "Bu cihaza bağlanan"},
    {"From this one", "Bu cihazdan"},
    {"In a browser", "Tarayıcıda"},
    {"Data through the server", "Sunucu üzerinden veri"},
    {"Data on the local network", "Yerel ağdaki veri"},
    // Further settings, session toolbar, status words and refusals
    {"end-to-end", "uçtan uca"},
    {"connected", "bağlı"},
    {"Picture", "Görüntü"},
    {"About", "Hakkında"},
    {"Language, and how the app starts", "Dil ve uygulamanın nasıl başlayacağı"},
    {"Who may connect, and how", "Kim, nasıl bağlanabilir"},
    {"What the other side's screen looks like here, and what it costs", "Karşı tarafın ekranı burada nasıl görünür, ne kadar veri harcar"},
    {"Connections on the local network", "Yerel ağdaki bağlantılar"},
    {"This device on your Qev Connect account", "Qev Connect hesabınızdaki bu cihaz"},
    {"Version and where things are kept", "Sürüm ve dosyaların tutulduğu yer"},
    {"Connections to this device", "Bu cihaza gelen bağlantılar"},
    {"Port changes are saved when you press Enter or leave the field.", "Port değişiklikleri Enter'a bastığınızda ya da alandan çıktığınızda kaydedilir."},
    {"Settings folder", "Ayarlar klasörü"},
    {"Open", "Aç"},
    {"Website", "Web sitesi"},
    {"Downloads, the console and your account", "İndirmeler, konsol ve hesabınız"},
    {"Disconnect %s", "%s bağlantısını kes"},
    {"End session with %s", "%s ile oturumu bitir"},
    {"  (main)", "  (ana)"},
    {"All monitors", "Tüm ekranlar"},
    {"For this session; the default is in the remote device's settings.", "Bu oturum için; varsayılan, uzak cihazın ayarlarındadır."},
    {"Ctrl+Alt+Del sent", "Ctrl+Alt+Del gönderildi"},
    {"Clipboard sharing is off in Settings", "Pano paylaşımı Ayarlar'da kapalı"},
    {"The clipboard is empty", "Pano boş"},
    {"Clipboard sent to the remote device", "Pano uzak cihaza gönderildi"},
    {"online", "çevrimiçi"},
    {"connecting", "bağlanıyor"},
    {"disconnected from the server", "sunucuyla bağlantı kesildi"},
    {"wrong password", "yanlış parola"},
    {"too many wrong passwords, try again later", "çok fazla yanlış parola, daha sonra yeniden deneyin"},
    {"host is busy with another viewer", "karşı cihaz başka biriyle bağlı"},
    {"the remote user declined the connection", "karşıdaki kullanıcı bağlantıyı reddetti"},
    {"the remote user did not answer", "karşıdaki kullanıcı yanıt vermedi"},
    {"Waiting for the person at the remote device to accept...", "Uzak cihazdaki kişinin kabul etmesi bekleniyor..."},
    {"disconnected by host", "karşı taraf bağlantıyı kesti"},
    // Session end reasons and server messages
    {"host closed the session", "karşı taraf oturumu kapattı"},
    {"refused by host", "karşı taraf reddetti"},
    {"authentication failed", "kimlik doğrulanamadı"},
    {"incompatible host version", "karşı tarafın sürümü uyumsuz"},
    {"unsupported client version, please update", "desteklenmeyen istemci sürümü, lütfen güncelleyin"},
    {"no ID server configured; enter an IP address instead", "ID sunucusu ayarlanmamış; bunun yerine bir IP adresi girin"},
    {"the host's identity does not match what the server says (possible interception)", "karşı tarafın kimliği sunucunun bildirdiğiyle uyuşmuyor (araya girilmiş olabilir)"},
    {"relay refused the session", "aktarma sunucusu oturumu reddetti"},
    {"server stopped answering", "sunucu yanıt vermeyi kesti"},
    {"this ID went online from another place (a copy of this installation?)", "bu ID başka bir yerden çevrimiçi oldu (bu kurulumun bir kopyası mı?)"},
};

// A fixed English opening of a composed message and the Turkish text that replaces it. Whatever
// follows the opening is translated on its own by message_in_turkish.
struct PrefixRule {
    std::string_view english;
    std::string_view turkish;
};

// Composed messages that start with a fixed text; tested in this order.
constexpr std::array<PrefixRule, 9> kPrefixes = {{
    {"there is no device with the ID ", "Bu ID ile kayıtlı cihaz yok: "},
    {"cannot resolve ", "adres çözülemedi: "},
    {"cannot connect to ", "bağlanılamadı: "},
    {"no answer from host: ", "karşı taraf cevap vermiyor: "},
    {"no answer from the server: ", "sunucu cevap vermiyor: "},
    {"host cannot capture the screen: ", "karşı taraf ekranı yakalayamıyor: "},
    {"invalid address: ", "geçersiz adres: "},
    {"connection lost: ", "bağlantı koptu: "},
    {"relay: ", "aktarma: "},
}};

// Pairs an errno code with the Turkish text that replaces the C library's description of that
// code. The English text is not stored here but looked up at run time.
struct SystemErrorRule {
    int code;
    std::string_view turkish;
};

// System error texts that end composed messages; the English text is the C
// library's description of the code.
constexpr std::array<SystemErrorRule, 9> kSystemErrors = {{
    {ECONNREFUSED, "bağlantı reddedildi (orada Qev Connect erişime açık değil)"},
    {ETIMEDOUT, "bağlantı zaman aşımına uğradı"},
    {ENETUNREACH, "ağa ulaşılamıyor"},
    {EHOSTUNREACH, "cihaza giden yol yok"},
    {ECONNRESET, "bağlantı karşı taraftan kapatıldı"},
    {ECONNABORTED, "bağlantı kesildi"},
    {EADDRINUSE, "adres zaten kullanımda"},
    {ENETDOWN, "ağ kapalı"},
    {EACCES, "izin verilmedi"},
}};

// A system error rule with its English text already resolved. It owns that text as a std::string
// because the table is built at run time.
struct SystemErrorEnding {
    std::string english;
    std::string_view turkish;
};

// Built on the first call and kept for the program's life. A function-local static is initialised
// only once, even when several threads make the first call together.
const std::vector<SystemErrorEnding>& system_error_endings() {
    static const std::vector<SystemErrorEnding> endings = [] {
        std::vector<SystemErrorEnding> list;
        // Rows keep kSystemErrors' order. message_in_turkish takes the first ending that matches,
        // so an earlier rule wins when two descriptions share a tail.
        for (const SystemErrorRule& rule : kSystemErrors) {
            // strerrordesc_np is the untranslated text, whatever the locale.
            const char* text = strerrordesc_np(rule.code);
            // A code with no description yields a null pointer and is left out, so the list can
            // hold fewer than nine endings.
            if (text) list.push_back({text, rule.turkish});
        }
        return list;
    }();
    return endings;
}

// A trailing mark on messages about sessions through the relay. Only the mark is replaced, and the
// text before it is kept as it was.
constexpr std::string_view kRelayMark = " (relay)";
constexpr std::string_view kRelayMarkTurkish = " (sunucu üzerinden)";
// The offline message is "the device X is offline". Turkish puts the device name first, so head
// and tail are cut off and the name is followed by kOfflineTurkish, e.g. "the device 123 is
// offline" becomes "123 cihazı çevrimdışı".
constexpr std::string_view kOfflineHead = "the device ";
constexpr std::string_view kOfflineTail = " is offline";
constexpr std::string_view kOfflineTurkish = " cihazı çevrimdışı";

// Exact, case-sensitive lookup of an English key. It returns nullptr when the key is absent. A
// found pointer refers into the static table, which is never changed after it is built, so the
// pointer stays valid for the rest of the program.
const char* lookup(std::string_view english) {
    const TranslationTable& table = translation_table();
    auto it = table.find(english);
    return it == table.end() ? nullptr : it->second.c_str();
}

// The language part of a locale name such as "tr_TR.UTF-8" or "tr@euro".
std::string_view language_of(std::string_view locale) {
    // Cuts at the first "_", "." or "@". With none of them, find_first_of gives npos and substr
    // keeps the whole string, so "tr" stays "tr". An empty locale gives an empty result.
    return locale.substr(0, locale.find_first_of("_.@"));
}

std::string message_in_turkish(std::string_view text) {
    // A whole-text match is checked at every level of recursion, so the tail left after a prefix
    // can itself be an exact key.
    if (const char* whole = lookup(text)) return whole;
    // Only the first prefix that matches is used. Each recursive call gets a strictly shorter
    // text, because every prefix is non-empty, so the recursion ends.
    for (const PrefixRule& rule : kPrefixes) {
        if (text.starts_with(rule.english)) {
            // The prefix's Turkish text is put in front and the remainder goes through the same
            // steps again. A remainder that matches nothing comes back unchanged, such as an
            // address or device ID.
            return std::string(rule.turkish) + message_in_turkish(text.substr(rule.english.size()));
        }
    }
    // Only the text before the ending is kept as it is. The C library's English description at the
    // end is swapped for the Turkish one.
    for (const SystemErrorEnding& ending : system_error_endings()) {
        if (text.ends_with(ending.english)) {
            return std::string(text.substr(0, text.size() - ending.english.size())) + std::string(ending.turkish);
        }
    }
    // The length test keeps a text that is only the mark, " (relay)", from being replaced. That
    // text falls through and is returned unchanged.
    if (text.size() > kRelayMark.size() && text.ends_with(kRelayMark)) {
        return std::string(text.substr(0, text.size() - kRelayMark.size())) + std::string(kRelayMarkTurkish);
    }
    // The strict length test requires at least one character between head and tail, so an empty
    // device name is not treated as an offline message.
    if (text.size() > kOfflineHead.size() + kOfflineTail.size() && text.starts_with(kOfflineHead) &&
        text.ends_with(kOfflineTail)) {
        std::string_view device = text.substr(kOfflineHead.size(), text.size() - kOfflineHead.size() - kOfflineTail.size());
        return std::string(device) + std::string(kOfflineTurkish);
    }
    // Nothing matched, so the English text is returned as given.
    return std::string(text);
}

}  // namespace

// Exposes the rows in their written order, repeated keys included. The table built from them keeps
// only the first row of each key.
std::span<const TranslationPair> translation_pairs() { return kPairs; }

// Built lazily on the first call from any of lookup, tr or tr_message, and never changed
// afterwards. This lets lookup hand out pointers into its stored strings.
const TranslationTable& translation_table() {
    static const TranslationTable table = [] {
        TranslationTable built;
        // Space is reserved for one entry per row before the rows are inserted.
        built.reserve(std::size(kPairs));
        // emplace keeps the first row of a key.
        for (const TranslationPair& pair : kPairs) built.emplace(pair.english, pair.turkish);
        return built;
    }();
    return table;
}

// The environment is read through getenv_fn rather than std::getenv directly, so a caller can pass
// any lookup. For example, LANG=tr_TR.UTF-8 with the other variables unset gives true, and
// LC_ALL=C gives false even when LANGUAGE starts with tr.
bool system_language_is_turkish(const EnvLookup& getenv_fn) {
    // The message locale: LC_ALL over LC_MESSAGES over LANG. LANGUAGE (a list
    // of languages by preference) is honoured unless the locale is C.
    std::string_view locale;
    // The first variable that is set and non-empty decides the locale. A variable set to an empty
    // string counts as unset, and the search moves on to the next name.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv_fn(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    // No locale at all, or the C or POSIX locale, means English regardless of LANGUAGE.
    if (locale.empty() || locale == "C" || locale == "POSIX") return false;
    // A set but empty LANGUAGE is ignored and the locale decides. Otherwise only its first entry
    // counts: "en_US:tr" gives "en", so the result is false even though Turkish appears later in
    // the list.
    if (const char* languages = getenv_fn("LANGUAGE"); languages && *languages) {
        std::string_view list(languages);
        // list.find returns npos when there is no colon, and substr then keeps the whole value, so
        // a one-entry LANGUAGE works.
        return language_of(list.substr(0, list.find(':'))) == "tr";
    }
    return language_of(locale) == "tr";
}

// "tr" and "en" force a language. Any other code, the empty string included, follows the system
// environment as read at the time of this call.
void set_language(std::string_view code) {
    bool use_turkish;
    if (code == "tr") {
        use_turkish = true;
    } else if (code == "en") {
        use_turkish = false;
    } else {
        // The lambda adapts std::getenv to the EnvLookup parameter. The environment is read only
        // here, when no language is forced.
        use_turkish = system_language_is_turkish([](const char* name) { return std::getenv(name); });
    }
    // A relaxed store is enough because only the flag itself is shared. No other data is published
    // alongside it, so readers need no ordering with other memory.
    turkish.store(use_turkish, std::memory_order_relaxed);
}

// The flag starts false, so before the first set_language call every translation returns English.
bool is_turkish() { return turkish.load(std::memory_order_relaxed); }

// The result is either the argument itself or a string owned by the static table. A null argument
// comes back as null, and a missing key gives back the English argument unchanged.
const char* tr(const char* english) {
    // English is checked first, so the table is not built at all while Turkish is never chosen.
    if (!is_turkish() || !english) return english;
    const char* turkish_text = lookup(english);
    return turkish_text ? turkish_text : english;
}

// Unlike tr, this returns an owned copy, because composed translations are new strings built from
// parts. In English mode the text is copied without any lookup.
std::string tr_message(std::string_view text) {
    if (!is_turkish()) return std::string(text);
    return message_in_turkish(text);
}

}  // namespace remote::ui
