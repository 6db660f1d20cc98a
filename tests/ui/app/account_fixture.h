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
