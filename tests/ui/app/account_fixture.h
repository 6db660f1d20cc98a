// What the tests of the App's account section share: the server's answers
// to an account request, and a fixture that reads the section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/ui/app/app_fixture.h"
#include "transport/frame.h"
#include "ui/account_page.h"
#include "ui/widgets.h"

namespace remote::ui::test {

// An account answer: linked or not, with the account's e-mail and workspace.
inline std::vector<uint8_t> account_info(bool linked, const std::string& email = "",
                                         const std::string& workspace = "") {
    PayloadWriter w;
    w.put_u8(1).put_string("").put_u8(linked ? 1 : 0).put_string(email).put_string(workspace);
    return w.bytes;
}

// A linked answer (a@b.test) whose usage carries this device's figures: 90
// minutes and 1.5 GB through the server today, 2 hours and 250 MB on the
// local network this month. With details it also carries the week, two days
// of history and one session.
inline std::vector<uint8_t> account_info_with_usage(bool details) {
    PayloadWriter w;
    w.put_u8(1).put_string("").put_u8(1).put_string("a@b.test").put_string("a@b.test");
    w.put_string("").put_string("r").put_u32(0).put_u32(0).put_u32(0).put_u64(0).put_u64(0);
    w.put_u32(5400).put_u64(1'500'000'000).put_u64(0);
    w.put_u32(7200).put_u64(0).put_u64(250'000'000);
    if (details) {
        w.put_u32(600).put_u64(1).put_u64(2).put_u32(1).put_u32(2).put_u32(3);
        w.put_string("60,0,0,0;600,60,0,0").put_string("123456789|desk|i|60|1|2");
    }
    return w.bytes;
}

// An App fixture that reads the account section and the toast.
class AccountFixture : public AppFixture {
protected:
    AccountUi& ui() { return app->account_ui; }
    std::string description() { return ui().description->text(); }
    bool button_enabled() { return !ui().button->has_state(kit::kStateDisabled); }
    std::string button_text() { return button_label(ui().button)->text(); }
    bool panel_shown() { return !ui().code_panel->has_flag(kit::kFlagHidden); }
    std::string toast_text() {
        return app->overlay.toast_until_us != 0 && app->overlay.toast_label ? app->overlay.toast_label->text() : "";
    }
};

}  // namespace remote::ui::test
