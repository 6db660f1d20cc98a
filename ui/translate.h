// The desktop application's two languages. Interface texts are written in
// English where they are used; English is both the lookup key and the
// fallback. tr() turns a fixed English text into the chosen language,
// tr_message() does the same for composed messages (errors that carry
// addresses, IDs or system error texts).
//
// Texts may hold format conversions (%d, %ld, %02d, %s, %zu) or the
// placeholders {a} and {b}. A Turkish text keeps the conversions in the same
// order, so callers format after translating; {a} and {b} may move, and
// callers replace the first occurrence of each after translating.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// The host name of the vendor's web site (downloads, the account console);
// the build supplies it.
#ifndef QEV_WEB_HOST
#define QEV_WEB_HOST "qevconnect.example"
#endif

namespace remote::ui {

// The account page's notice when this device is on no account: this text
// followed by nothing else (the web site's host name is part of it).
inline constexpr const char* kNotLinkedNotice = "Not linked. Linked devices show in your console at " QEV_WEB_HOST;

// "tr" selects Turkish, "en" English; any other code (the empty one, upper
// case, or a code with a region) follows the user's system language.
// Texts already on screen are not changed.
void set_language(std::string_view code);
bool is_turkish();

// In English mode the argument itself; in Turkish mode the table's text for
// the key, or the argument itself when the table has no such key. The result
// lives as long as the argument (or the process, for table texts).
const char* tr(const char* english);

// In English mode a copy; in Turkish mode whole keys, known prefixes, system
// error endings, the relay mark and the offline-device message are
// translated, anything else is returned unchanged.
std::string tr_message(std::string_view text);

// The table's literal rows in their fixed order (each English key once).
struct TranslationPair {
    const char* english;
    const char* turkish;
};
std::span<const TranslationPair> translation_pairs();

// English key -> Turkish text, built once on the first Turkish lookup and
// only read afterwards.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TranslationTable = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
const TranslationTable& translation_table();

// Whether the user's system language (the message locale from LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG, in that order of precedence) is Turkish.
// getenv is injectable for tests.
using EnvLookup = std::function<const char*(const char*)>;
bool system_language_is_turkish(const EnvLookup& getenv_fn);

}  // namespace remote::ui
